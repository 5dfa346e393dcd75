#pragma once

#include <string>
#include <vector>

#include "platform/FileSystem.h"

// Folder listings shared by the scans, clean-ups and access tests; not part of the interface.
// Entries are acted on through the open folder by their raw names.
namespace FileUtils {
namespace detail {

// Links to folders count as folders.
inline bool IsFolderEntry(const platform::FolderEntry& entry) {
    return (entry.info.attributes & platform::kAttrDirectory) != 0;
}

// A folder opened for a walk (a link naming it is followed) and its entries.
struct Listing {
    platform::Folder folder;
    std::vector<platform::FolderEntry> entries;
};

// False when the folder cannot be opened or listed.
inline bool ListFolder(const std::wstring& path, Listing& listing) {
    listing.folder = platform::Folder::Open(path, true);
    return listing.folder.IsValid() && listing.folder.List(listing.entries);
}

}  // namespace detail
}  // namespace FileUtils
