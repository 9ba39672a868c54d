#include "publish/terminal.h"

#include <io.h>
#include <stdio.h>

namespace korvel::publish {

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace korvel::publish
