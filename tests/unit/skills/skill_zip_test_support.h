/*
 * Describes archive entries as plain values and writes them out with libzip. The small helpers
 * fill in a ZipEntry for a file, folder, link or manifest, a test may then change its fields, and
 * write_zip turns the list into an archive in the same order.
 */
#pragma once
// Builds zip archives for the skill tests with libzip.

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool folder = false;
  std::optional<std::uint32_t> unix_mode;  // written as a Unix host's external attributes
  bool encrypted = false;
  bool stored = false;
};

// Answers false when libzip refused a step (the test then reports it).
inline bool write_zip(std::filesystem::path const& path, std::vector<ZipEntry> const& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (auto const& entry : entries) {
    zip_int64_t index = -1;
    if (entry.folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the entries
      // must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      if (source == nullptr) return false;
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // zip_file_add takes over the source only when it succeeds; after a failure it still has to
      // be freed here.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) {
      // Closes the archive without writing any of the pending changes.
      zip_discard(archive);
      return false;
    }
    auto const at = static_cast<zip_uint64_t>(index);
    if (entry.stored && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0) return false;
    // The Unix mode sits in the upper 16 bits of the external attributes, hence the shift.
    if (entry.unix_mode && zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
      return false;
    }
    if (entry.encrypted && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") != 0) return false;
  }
  // The file is actually written here, so errors in the entries' data can surface as late as this.
  return zip_close(archive) == 0;
}

inline ZipEntry zip_file(std::string name, std::string data) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}
inline ZipEntry zip_folder(std::string name) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.folder = true;
  return entry;
}
// A link is stored as a file whose content is the target path; only the mode's file type, 0120000,
// marks it as a link.
inline ZipEntry zip_link(std::string name, std::string target) {
  auto entry = zip_file(std::move(name), std::move(target));
  entry.unix_mode = 0120777;
  return entry;
}

// The smallest front matter the tests rely on: a name and a description between "---" lines.
inline std::string manifest_text(std::string const& name) {
  return "---\nname: " + name + "\ndescription: d\n---\nbody\n";
}

}  // namespace orv::testing
