// Small helpers shared by the record tests.
#pragma once

#include <string>

#include "records/record.hpp"
#include "util/result.hpp"

namespace record_test {

// "ok" or the failure text.
template <class T> std::string outcome(const app_lib::Result<T>& r) { return r ? "ok" : r.error().text(); }

// A record with a few fields set and the rest at their initial values.
template <class T, class F> T with_fields(F set) {
    T record{};
    set(record);
    return record;
}

// The field table of a record type.
template <class T> const app_lib::records::RecordDesc& desc_of() { return describe(static_cast<const T*>(nullptr)); }

} // namespace record_test
