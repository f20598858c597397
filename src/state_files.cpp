/*
 * Tells the record layer which JSON keys belong to which members of three plain structs, with one
 * static descriptor for each type. The pointer parameter has no name and is not read; it only
 * selects the overload, so a null pointer cast to the right type is enough.
 */
#include "state_files.hpp"

namespace app_lib::state_files {

using records::field;
using records::with_default;

const records::RecordDesc& describe(const StoredUsage*) {
    using R = StoredUsage;
    static const records::RecordDesc desc("StoredUsage", {
                                                             field<&R::install_tag>("install_tag", with_default),
                                                             field<&R::last_version>("last_version", with_default),
                                                         });
    return desc;
}

const records::RecordDesc& describe(const ReleaseAsset*) {
    using R = ReleaseAsset;
    static const records::RecordDesc desc("ReleaseAsset", {field<&R::name>("name")});
    return desc;
}

const records::RecordDesc& describe(const ReleaseEntry*) {
    using R = ReleaseEntry;
    // With `with_default`, an entry that lacks the `assets` key still reads and gets an empty
    // list.
    static const records::RecordDesc desc("ReleaseEntry", {
                                                              field<&R::tag_name>("tag_name"),
                                                              field<&R::body>("body", records::optional),
                                                              field<&R::assets>("assets", with_default),
                                                          });
    return desc;
}

} // namespace app_lib::state_files
