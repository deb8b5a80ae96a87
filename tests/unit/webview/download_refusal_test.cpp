#include "webview/download_refusal.h"

#include <gtest/gtest.h>

namespace tavrin::webview {
namespace {

// The line names what was asked for and its type; a data: address is the file itself, so its payload stays out of
// the log whatever its size or content.
TEST(DownloadNotSavedLine, NamesTheAddressAndTypeButNeverAFilesContent) {
  struct Case {
    const char* address;
    const char* type;
    const char* said;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8901/export", "text/csv",
       "the engine's page asked for http://127.0.0.1:8901/export, which answered with a download (text/csv); not "
       "saved, the page stays"},
      {"blob:http://127.0.0.1:8901/0b6e", "", "the engine's page asked for blob:http://127.0.0.1:8901/0b6e, which "
                                              "answered with a download (no type); not saved, the page stays"},
      {"data:text/csv;base64,c2VjcmV0LHJvdwo=", "text/csv",
       "the engine's page asked for data:text/csv;base64,…, which answered with a download (text/csv); not saved, "
       "the page stays"},
      {"DATA:,name%2Cstate", "text/plain",
       "the engine's page asked for DATA:,…, which answered with a download (text/plain); not saved, the page stays"},
      // No comma: not a data: address WebKit would load, but still nothing of it past the scheme.
      {"data:text/plain;secret", "", "the engine's page asked for data:…, which answered with a download (no type); "
                                     "not saved, the page stays"},
      {"http://127.0.0.1:8901/data:x,y", "text/html",
       "the engine's page asked for http://127.0.0.1:8901/data:x,y, which answered with a download (text/html); not "
       "saved, the page stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(download_not_saved_line("the engine's page", c.address, c.type), c.said);
  }
}

}  // namespace
}  // namespace tavrin::webview
