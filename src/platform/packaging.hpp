// Whether this process runs inside a Windows application package. Asked once
// per process; later calls return the remembered answer.
#pragma once

#include <functional>
#include <mutex>

namespace app_lib::packaging {

bool is_packaged();

// The answer for one status code of the package query; an unexpected code is
// logged at WARN and counts as not packaged.
bool packaged_from_status(unsigned status);

// A once-initialised answer (the process-wide one lives in is_packaged).
class PackagedCell {
  public:
    bool get(const std::function<unsigned()>& query);

  private:
    std::once_flag once_;
    bool packaged_ = false;
};

} // namespace app_lib::packaging
