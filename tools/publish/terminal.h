// Whether standard error is a terminal (progress is drawn only then).
#pragma once

namespace korvel::publish {

bool stderrIsTerminal();

}  // namespace korvel::publish
