/*
 * Builds a throwaway set of TLS certificates by running the openssl command, and overrides
 * environment variables for a scope. The first call of test_pki constructs one static folder
 * object, which makes two CAs and then signs three server identities with them. A CA must exist
 * before its leaves, since signing reads its key and certificate from the same folder.
 */
#include "common/http/tests/support/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace brackmoor::common::http::testing {

namespace {

// Runs openssl with `arguments`, its output discarded; throws when it fails.
void run_openssl(std::vector<std::string> arguments) {
  // The program name goes in before argv is built, because argv holds pointers into these strings
  // and a later insertion could move them.
  arguments.insert(arguments.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start openssl");
  int status = 0;
  // A child killed by a signal counts as a failure, just like a nonzero exit code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl " + arguments[1] + " failed");
  }
}

void make_ca(const std::filesystem::path& folder, const std::string& name) {
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
               "-subj", "/CN=" + name, "-keyout", (folder / (name + ".key")).string(), "-out",
               (folder / (name + ".pem")).string()});
}

ServerIdentity make_leaf(const std::filesystem::path& folder, const std::string& ca, const std::string& name,
                         const std::string& alt_names) {
  const auto key = folder / (name + ".key");
  const auto request = folder / (name + ".csr");
  const auto certificate = folder / (name + ".pem");
  const auto extensions = folder / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(extensions) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
               "/CN=" + name, "-keyout", key.string(), "-out", request.string()});
  run_openssl({"x509", "-req", "-in", request.string(), "-CA", (folder / (ca + ".pem")).string(), "-CAkey",
               (folder / (ca + ".key")).string(), "-CAcreateserial", "-days", "2", "-extfile", extensions.string(),
               "-out", certificate.string()});
  return ServerIdentity{certificate, key};
}

class PkiFolder {
 public:
  PkiFolder() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brackmoor-http-pki-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    make_ca(path_, "trusted-ca");
    make_ca(path_, "untrusted-ca");
    pki_.trusted_ca = path_ / "trusted-ca.pem";
    pki_.loopback = make_leaf(path_, "trusted-ca", "loopback", "IP:127.0.0.1,IP:::1,DNS:localhost");
    pki_.other_host = make_leaf(path_, "trusted-ca", "other", "DNS:other.example");
    pki_.untrusted = make_leaf(path_, "untrusted-ca", "stranger", "IP:127.0.0.1,DNS:localhost");
  }
  // A copy would delete the same folder a second time.
  PkiFolder(const PkiFolder&) = delete;
  PkiFolder& operator=(const PkiFolder&) = delete;
  ~PkiFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const TestPki& pki() const { return pki_; }

 private:
  std::filesystem::path path_;
  TestPki pki_;
};

}  // namespace

// The static is built once even when threads race here; if construction throws, the next call
// tries again.
const TestPki& test_pki() {
  static const PkiFolder folder;
  return folder.pki();
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. A variable that was set but
  // empty is remembered as an empty string, so it is restored and not unset.
  if (const char* earlier = std::getenv(name_.c_str())) previous_ = earlier;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace brackmoor::common::http::testing
