/*
 * Answers through the C runtime's _isatty on stderr's descriptor.
 */
#include <io.h>
#include <stdio.h>

#include "publish/terminal.h"

namespace korvel::publish {

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace korvel::publish
