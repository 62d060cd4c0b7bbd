// The families whose subsystems are not in this build, one list each, so
// that each is replaced whole by its own file once it is built.

#include "protocol/params.hpp"
#include "zavd/rpc/families.hpp"

namespace zavd::rpc {

namespace params = zav_protocol::params;

std::vector<Row> model_rows() {
  return {
      {"models.list", &unavailable<params::ModelsListParams>},
  };
}

std::vector<Row> command_rows() {
  return {
      {"commands.list", &unavailable<params::CommandsListParams>},
      {"commands.run", &unavailable<params::CommandsRunParams>},
  };
}

std::vector<Row> terminal_rows() {
  return {
      {"terminals.open", &unavailable<params::TerminalOpenParams>},
      {"terminals.list", &unavailable_without_params},
      {"terminals.attach", &unavailable<params::TerminalIdParams>},
      {"terminals.write", &unavailable<params::TerminalWriteParams>},
      {"terminals.resize", &unavailable<params::TerminalResizeParams>},
      {"terminals.kill", &unavailable<params::TerminalIdParams>},
  };
}

}  // namespace zavd::rpc
