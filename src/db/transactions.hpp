// Writes that compose: a function that writes takes `Connection&` and runs
// inside the caller's transaction; its pool form is a thin wrapper over
// `with_transaction`, which holds exactly one pooled connection.
#pragma once

#include <type_traits>

#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

// Runs `work(connection)` on one pooled connection inside BEGIN IMMEDIATE and
// commits when it succeeds; a failure (or a failed commit) rolls all of it
// back. `work` must not acquire another connection from the same pool.
template <class Work> auto with_transaction(const Pool& pool, Work&& work) -> std::invoke_result_t<Work&, Connection&> {
    auto connection = TRY(pool->acquire());
    auto transaction = TRY(Transaction::begin(*connection, Begin::Immediate));
    auto result = work(*connection);
    if (!result) return result;
    TRY(transaction.commit());
    return result;
}

// Runs `work(connection)` on one pooled connection, outside any transaction
// of its own: each statement commits by itself.
template <class Work> auto with_connection(const Pool& pool, Work&& work) -> std::invoke_result_t<Work&, Connection&> {
    auto connection = TRY(pool->acquire());
    return work(*connection);
}

} // namespace app_lib::db
