#pragma once

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool, for stand-ins that serve
// HTTPS on loopback. Link tavrin_platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

// ASSERT_TRUE returns only from run_tool, so a failed step does not stop the constructor and the
// next openssl call still runs. argv needs at least two entries, since argv[1] goes into the
// failure message.
inline void run_tool(const std::vector<std::string>& argv) {
  auto child = platform::ChildProcess::spawn({argv[0], {argv.begin() + 1, argv.end()}, {}, std::nullopt,
                                              platform::StdinMode::Null});
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && *status == platform::ExitStatus{}) << argv[0] << " " << argv[1];
}

struct TestCa {
  TempDir dir;
  std::filesystem::path ca, cert, key;
  // dir is declared before the paths, so it already exists when ca, cert and key are built from
  // it.
  TestCa() : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    const std::string d = dir.path().string();
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/ca.key", "-out", ca.string(), "-days", "2", "-subj", "/CN=Tavrin sign-in test CA"});
    run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              key.string(), "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
    run_tool({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca.string(), "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", d + "/server.ext"});
  }
};

}  // namespace tavrin::testing
