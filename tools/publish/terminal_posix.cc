#include "publish/terminal.h"

#include <unistd.h>

namespace korvel::publish {

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace korvel::publish
