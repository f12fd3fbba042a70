#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {


// Sources one import takes at most.
inline constexpr std::size_t kReferenceImportMaxSources = 10;
// Where imported references go inside a project.
inline constexpr std::string_view kReferenceMetaDirName = ".orvendale";
inline constexpr std::string_view kReferencesDirName = "references";

// The extensions a reference may have, compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 37> kReferenceImportExtensions = {
    "txt",  "md",   "markdown", "ppt",  "pptx", "pptm", "ppsx", "ppsm", "potx", "potm", "doc", "docx", "docm",
    "dotx", "dotm", "rtf",      "pdf",  "xls",  "xlsx", "xlsm", "xltx", "xltm", "csv",  "tsv", "json", "yaml",
    "yml",  "toml", "ini",      "xml",  "html", "htm",  "log",  "png",  "jpg",  "jpeg", "webp"};

// Copies every source into the project's .orvendale/references (all or nothing) and answers the copies'
// paths relative to the project, with "/". Imports into one project run one at a time.
Result<std::vector<std::string>> import_reference_sources(std::string const& workspace,
                                                          std::vector<std::string> const& sources);

}  // namespace orv
