/*
 * Answers through POSIX isatty on the standard error descriptor.
 */
#include <unistd.h>

#include "publish/terminal.h"

namespace korvel::publish {

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace korvel::publish
