#pragma once

#include <atomic>
#include <string>

#include "common/result.h"
#include "install_guard/duplicate_banner.h"
#include "install_guard/duplicate_scan.h"

namespace tavrin {

// The JSON array of {"path", "action"} for the listed copies, in list order. A path that is not valid UTF-8
// fails the whole reply with "JSON error: path contains invalid UTF-8 characters".
[[nodiscard]] Result<std::string> list_duplicate_copies(const DuplicateCopyList& copies = DUPLICATE_COPIES);

// Stops the banner for the rest of the run; a banner already shown stays until its page closes it.
void dismiss_duplicate_notice(std::atomic<bool>& dismissed = DUPLICATE_NOTICE_DISMISSED);

// Acts on one listed copy: ejects the disk image that holds it, answering "ejected". The page may name any
// path, so only a copy that is both in `copies` and found again by a fresh scan is touched; everything else
// fails with the error texts the page shows. Blocks for a whole scan and the detach.
[[nodiscard]] Result<std::string> trash_duplicate_copy(const std::string& path, const GuardHost& host,
                                                       DuplicateCopyList& copies = DUPLICATE_COPIES);
[[nodiscard]] Result<std::string> trash_duplicate_copy(const std::string& path);

}  // namespace tavrin
