// The database of one KSeF environment as every program opens it: the pool of
// db/pool.hpp with this program's one-off repairs and back-fills of stored
// data run on it before the caller gets it.
#pragma once

#include <filesystem>
#include <vector>

#include "db/pool.hpp"

namespace app_lib::startup {

// The steps in the order they run: the numbering seed first, then the XML
// back-fills, then the maintenance steps. Steps join this list as they are built.
const std::vector<OneOffStep>& one_off_steps();

Result<db::Pool> open_database_pool(const std::filesystem::path& data_dir, db::KsefEnvironment environment);

} // namespace app_lib::startup
