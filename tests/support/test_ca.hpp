#pragma once
// A throw-away certificate authority for tests: a CA and a server certificate it signed for 127.0.0.1 and
// localhost, written as PEM files into a fresh temporary folder that is removed with the object.
#include <filesystem>
#include <string>

namespace testsupport {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace testsupport
