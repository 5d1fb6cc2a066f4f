#include "support/run_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace unres::test {
namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The file that exec would run for `name`: a name with a '/' as it is, any other the first
// executable of that name in PATH (or the name itself, for exec to fail on).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// This process's environment with `settings` (NAME=value) put in, each replacing its name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const std::string& setting : settings) {
    std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(environment,
                  [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
    environment.push_back(setting);
  }
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string UnresBinary() {
  const char* override = std::getenv("UNRES_TEST_BINARY");
  return override != nullptr && *override != '\0' ? override : UNRES_TEST_BINARY_DEFAULT;
}

std::vector<std::string> Emulator() {
  const char* value = std::getenv("UNRES_TEST_EMULATOR");
  return SplitWords(value != nullptr ? value : UNRES_TEST_EMULATOR_DEFAULT);
}

bool WindowsTarget() {
  const char* value = std::getenv("UNRES_TEST_TARGET");
  std::string target = value != nullptr && *value != '\0' ? value : "posix";
  if (target != "posix" && target != "windows") {
    throw std::runtime_error("UNRES_TEST_TARGET must be posix or windows, not '" + target + "'");
  }
  return target == "windows";
}

TRunResult RunCommand(const std::vector<std::string>& command,
                      const std::filesystem::path& directory, const TRunOptions& options) {
  if (command.empty()) throw std::invalid_argument("RunCommand: no command");
  std::filesystem::path capture =
      std::filesystem::temp_directory_path() /
      ("unres-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(capture);
  namespace fs = std::filesystem;
  constexpr fs::perms kSearchable = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
  std::vector<std::string> words = command;
  if (options.userId) {
    // The user may not reach this build (a clone under /root, mode 0700): the files of the build
    // that the command names, the program under test and the emulator's runner, are run from
    // copies in the run's own directory, which that user may search but not change.
    fs::permissions(capture, kSearchable);
    fs::path copies = capture / "bin";
    fs::create_directory(copies);
    fs::permissions(copies, kSearchable);
    std::vector<std::string> ours = {UnresBinary()};
    if (!Emulator().empty()) ours.push_back(Emulator().front());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (!fs::is_regular_file(ours[i])) continue;
      fs::path copy = copies / std::to_string(i) / fs::path(ours[i]).filename();
      fs::create_directory(copy.parent_path());
      fs::permissions(copy.parent_path(), kSearchable);
      fs::copy_file(ours[i], copy);
      fs::permissions(copy, kSearchable);
      std::replace(words.begin(), words.end(), ours[i], copy.string());
    }
  }

  // Everything the child needs is made here: between fork and exec it may only make calls that
  // are async-signal-safe (another thread of the test may hold the allocator's lock at the fork).
  std::string outPath = (capture / "out").string();
  std::string errPath = (capture / "err").string();
  std::string workPath = directory.string();
  std::string terminalPath = options.terminal;
  std::string program = FindProgram(words.front());
  std::vector<char*> argv = Pointers(words);
  std::vector<std::string> settings = ChildEnvironment(options.environment);
  std::vector<char*> envp = Pointers(settings);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  std::optional<rlimit> addressSpace;
  if (options.addressSpaceLimit) {
    addressSpace = rlimit{*options.addressSpaceLimit, *options.addressSpaceLimit};
  }
  std::optional<rlimit> fileSize;
  if (options.fileSizeLimit) fileSize = rlimit{*options.fileSizeLimit, *options.fileSizeLimit};
  std::optional<rlimit> descriptors;
  if (options.descriptorLimit) {
    descriptors = rlimit{*options.descriptorLimit, *options.descriptorLimit};
  }
  std::optional<gid_t> id;
  if (options.userId) id = static_cast<gid_t>(*options.userId);

  // A pipe with no reader: its read end is closed before the fork, so that no copy of it lives on
  // in either process while the program writes.
  int pipeFds[2] = {-1, -1};
  if (options.closedStdout) {
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    ::close(pipeFds[0]);
  }

  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A session leader's first terminal opened becomes its controlling terminal.
    if (terminalPath.empty()) {
      ::setpgid(0, 0);
    } else {
      ::setsid();
    }
    // SIGKILL, SIGSTOP and the signals the C library keeps for itself refuse; they are at their
    // defaults anyway.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    int terminal = terminalPath.empty() ? -1 : ::open(terminalPath.c_str(), O_RDWR);
    int out = !terminalPath.empty()  ? terminal
              : options.closedStdout ? pipeFds[1]
                                     : ::open(outPath.c_str(), O_WRONLY | O_CREAT, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    int in = !terminalPath.empty() ? terminal : ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(workPath.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of this process's: no descriptor above standard error reaches the program.
    if (::close_range(3, ~0U, 0) != 0) ::_exit(124);
    // Unless the parent is to leave some open, as a shell's parent may.
    for (unsigned i = 0; i < options.inheritedDescriptors; ++i) {
      if (::dup2(0, static_cast<int>(3 + i)) < 0) ::_exit(124);
    }
    if (descriptors && ::setrlimit(RLIMIT_NOFILE, &*descriptors) != 0) ::_exit(124);
    if (addressSpace) ::setrlimit(RLIMIT_AS, &*addressSpace);
    if (fileSize) ::setrlimit(RLIMIT_FSIZE, &*fileSize);
    // The user's own group and no other: root's supplementary groups are not the user's.
    if (id && (::setgroups(1, &*id) != 0 || ::setgid(*id) != 0 || ::setuid(*id) != 0)) {
      ::_exit(125);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.closedStdout) ::close(pipeFds[1]);

  TRunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int wstatus = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &wstatus, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &wstatus, 0);
      result.timedOut = true;
      break;
    }
    if (options.whileRunning) options.whileRunning(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!result.timedOut && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (!result.timedOut && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  std::filesystem::remove_all(capture);
  return result;
}

TRunResult RunUnres(const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory, const TRunOptions& options) {
  std::vector<std::string> command = Emulator();
  command.push_back(UnresBinary());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunCommand(command, directory, options);
}

}  // namespace unres::test
