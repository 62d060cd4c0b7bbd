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

}  // namespace zavd::rpc
