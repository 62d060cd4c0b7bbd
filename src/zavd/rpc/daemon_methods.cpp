// hello after authentication, the doctor report and import runs.

#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_import/importer.hpp"
#include "zavd/doctor/doctor.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/rpc/families.hpp"

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Result;

// The connection answers the first hello itself; one reaching the table is a
// second one.
net::awaitable<Result<zav_protocol::json::Value>> hello(State) {
  co_return zav_core::Error::refused("already authenticated");
}

net::awaitable<Result<types::DoctorReport>> doctor_report(State state) {
  co_return co_await doctor::report(std::move(state));
}

net::awaitable<Result<types::ImportReport>> import_run(State state, params::ImportRunParams run) {
  importing::ImporterFor importer_for = importing::importers_reading(state->shared_environment());
  types::ImportReport report;
  report.sources =
      co_await importing::run(std::move(state), std::move(run.sources), std::move(importer_for));
  co_return report;
}

}  // namespace

std::vector<Row> daemon_rows() {
  return {
      {"hello", &method<hello>},
      {"doctor", &method<doctor_report>},
      {"import.run", &method<import_run, Absent::empty>},
  };
}

}  // namespace zavd::rpc
