#include "work/jobs.hpp"

#include "phone/relay.hpp"

#include <fmt/format.h>

namespace qir::jobs {

std::string device_id(shell::App& app) { return relay::device_id(app); }

std::string run_origin(std::string_view job_id) { return fmt::format("remote-job-{}", job_id); }

}  // namespace qir::jobs
