// The text of `vandrel --help`.
#pragma once

#include <string>

namespace vandrel_cli {

std::string HelpText();

}  // namespace vandrel_cli
