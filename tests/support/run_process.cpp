#include "support/run_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

}  // namespace

std::string UnresBinary() {
  const char* override = std::getenv("UNRES_TEST_BINARY");
  return override != nullptr && *override != '\0' ? override : UNRES_TEST_BINARY_DEFAULT;
}

std::vector<std::string> Emulator() {
  const char* value = std::getenv("UNRES_TEST_EMULATOR");
  return SplitWords(value != nullptr ? value : UNRES_TEST_EMULATOR_DEFAULT);
}

TRunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& directory, const TRunOptions& options) {
  std::filesystem::path capture =
      std::filesystem::temp_directory_path() /
      ("unres-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(capture);
  std::string outPath = (capture / "out").string();
  std::string errPath = (capture / "err").string();

  std::vector<std::string> command = Emulator();
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (options.closedStdout && ::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");

  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    int out = options.closedStdout ? pipeFds[1] : ::open(outPath.c_str(), O_WRONLY | O_CREAT, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.closedStdout) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    if (options.addressSpaceLimit) {
      rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (options.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.userId) {
      if (::setgid(*options.userId) != 0 || ::setuid(*options.userId) != 0) ::_exit(125);
    }
    for (const std::string& setting : options.environment) {
      std::size_t eq = setting.find('=');
      ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (options.closedStdout) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }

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
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!result.timedOut && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  std::filesystem::remove_all(capture);
  return result;
}

TRunResult RunUnres(const std::vector<std::string>& arguments,
                    const std::filesystem::path& directory, const TRunOptions& options) {
  return RunProgram(UnresBinary(), arguments, directory, options);
}

}  // namespace unres::test
