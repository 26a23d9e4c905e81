/*
 * Turns program text into a host shared object by running the compiler as a child process, and
 * keeps the objects in a cache directory. start_host_build hashes the inputs, then either returns
 * a finished job from the cache or starts the compiler and returns without waiting. The job then
 * goes to finish_host_build or cancel_host_build, which reap the child. Objects, sources and
 * headers reach their cache names by rename from temporary names, so processes sharing the
 * directory do not read half-written files.
 */
#include "host_build.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../common/env.h"
#include "../common/hash.h"
#include "cudasim_abi.h"
#include "rewrite.h"

extern char** environ;

namespace cudasim {
namespace {

bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return static_cast<bool>(f) || f.eof();
}

// Creates each prefix in turn: for "/a/b" it makes "/a", then "/a/b". The i > 0 test skips the
// leading slash, which would give an empty path, and a directory that already exists is no error.
bool mkdirs(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

std::atomic<int> g_counter{0};

// The pid keeps processes apart and the counter keeps threads and repeated calls within one
// process apart.
std::string unique_suffix() {
  return ".tmp" + std::to_string(getpid()) + "_" + std::to_string(g_counter++);
}

// Written under a private name and renamed, so readers see whole files only.
bool write_file_atomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + unique_suffix();
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::string cache_dir() {
  if (const char* d = env_raw("CUDASIM_CACHE_DIR")) return d;
  if (const char* x = env_raw("XDG_CACHE_HOME")) return std::string(x) + "/cudasim";
  if (const char* h = env_raw("HOME")) return std::string(h) + "/.cache/cudasim";
  return "/tmp/cudasim-" + std::to_string(getuid());
}

std::string device_dir() {
  if (const char* d = env_raw("CUDASIM_DEVICE_INCLUDE")) return d;
  return CUDASIM_DEVICE_DIR;
}

// Recognises a toolkit directory by a header expected in it, wherever the toolkit is installed.
bool is_toolkit_include(const std::string& dir) {
  struct stat st;
  return stat((dir + "/cuda_fp16.hpp").c_str(), &st) == 0;
}

// The options of the device compile that matter to the host build:
// macros and include directories other than the toolkit's own.
std::vector<std::string> host_options(const std::vector<std::string>& opts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < opts.size(); ++i) {
    const std::string& o = opts[i];
    // Accepts a flag joined to its value, with or without '=', or followed by it as the next
    // option, which it then consumes by advancing i. From "--define-macro=N=4" the flag is cut off
    // and one '=' dropped, leaving "N=4", so the compiler gets "-DN=4".
    auto value = [&](const char* flag, std::string* v) {
      const size_t n = std::strlen(flag);
      if (o.compare(0, n, flag) != 0) return false;
      if (o.size() > n) {
        *v = o.substr(n);
        if (!v->empty() && (*v)[0] == '=') v->erase(0, 1);
      } else if (i + 1 < opts.size()) {
        *v = opts[++i];
      }
      return true;
    };
    std::string v;
    if (value("--define-macro", &v) || value("-D", &v)) {
      out.push_back("-D" + v);
    } else if (value("--undefine-macro", &v) || value("-U", &v)) {
      out.push_back("-U" + v);
    } else if (value("--include-path", &v) || value("-I", &v)) {
      if (!is_toolkit_include(v)) out.push_back("-I" + v);
    }
  }
  return out;
}

// Starts the compiler with its output going to log_path; -1 when it cannot
// be started (the reason in *log).
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path, std::string* log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: stdout is opened on the log first, then stderr is made a duplicate of it,
  // so both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *log = "cannot start the host compiler " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// A signal can interrupt waitpid before the child has ended, so EINTR means wait again.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

HostBuildJob start_host_build(const std::string& source, const std::vector<std::string>& options,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  HostBuildJob job;
  HostBuild& out = job.result;
  const HostProgram hp = host_program(source);
  const std::string dev = device_dir();
  const char* cxx_env = env_raw("CUDASIM_CXX");
  const std::string cxx = cxx_env ? cxx_env : CUDASIM_HOST_CXX;
  const char* opt_env = env_raw("CUDASIM_OPT");
  const std::string opt = opt_env ? opt_env : "-O1";
  std::vector<std::string> argv = {cxx,          "-std=gnu++17", opt,     "-fPIC",
                                   "-shared",    "-mavx2",       "-mfma", "-ffp-contract=fast",
                                   "-fno-math-errno", "-fno-exceptions",
                                   // large frames touch every page, so an
                                   // overflow meets the stack's guard page
                                   "-fstack-clash-protection", "-w", "-I" + dev};
  const std::vector<std::string> extra = host_options(options);
  argv.insert(argv.end(), extra.begin(), extra.end());

  // The key covers the ABI version, the command line so far, the device headers, the caller's
  // headers and the rewritten text. Paths derived from the key, such as the output name, are added
  // to argv later and so cannot enter it. A new input that affects the object has to be added
  // here, or old objects will be reused.
  Hasher h;
  h.add(std::to_string(kAbiVersion));
  for (const std::string& a : argv) h.add(a);
  for (const char* f : {"cudasim_device.h", "cudasim_abi.h", "cuda_fp16.h"}) {
    std::string text;
    read_file(dev + "/" + f, &text);
    h.add(text);
  }
  for (const auto& kv : headers) {
    h.add(kv.first);
    h.add(kv.second);
  }
  h.add(hp.text);
  const std::string dir = cache_dir();
  mkdirs(dir);
  const std::string stem = dir + "/" + h.hex();
  const std::string so = stem + ".so";
  // On a hit pid stays -1, which tells finish_host_build that the result is final. An empty file
  // counts as a miss and is built again.
  if (read_file(so, &out.object) && !out.object.empty()) {
    out.ok = true;
    return job;
  }
  // The caller's headers exist in memory, so they are written out for the compiler to find. An
  // include name may hold a directory, as in "sub/a.h", hence the mkdirs for each parent.
  if (!headers.empty()) {
    const std::string hdir = stem + ".include";
    for (const auto& kv : headers) {
      const std::string path = hdir + "/" + kv.first;
      mkdirs(path.substr(0, path.rfind('/')));
      write_file_atomic(path, kv.second);
    }
    argv.push_back("-I" + hdir);
  }
  const std::string cpp = stem + ".cpp";
  if (!write_file_atomic(cpp, hp.text)) {
    out.log = "cannot write " + cpp;
    return job;
  }
  // The compiler writes to a private name; finish_host_build gives the object its cache name once
  // the exit status is known to be good.
  job.tmp = so + unique_suffix();
  job.so = so;
  argv.insert(argv.end(), {"-include", "cudasim_device.h", "-x", "c++", cpp, "-o", job.tmp, "-lm"});
  job.pid = spawn(argv, job.tmp + ".log", &out.log);
  return job;
}

// Blocks until the compiler ends. Setting pid to -1 makes a second call return the stored result
// instead of waiting for a child already reaped.
HostBuild finish_host_build(HostBuildJob& job) {
  HostBuild& out = job.result;
  if (job.pid < 0) return out;
  const int status = wait_for(job.pid);
  job.pid = -1;
  read_file(job.tmp + ".log", &out.log);
  std::remove((job.tmp + ".log").c_str());
  // A compiler killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS. The
  // log read above then explains the failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::remove(job.tmp.c_str());
    return out;
  }
  if (std::rename(job.tmp.c_str(), job.so.c_str()) != 0 || !read_file(job.so, &out.object)) {
    out.log = "cannot store " + job.so;
    std::remove(job.tmp.c_str());
    return out;
  }
  out.ok = true;
  return out;
}

// Does nothing for a job that came from the cache or did not start. The wait after the kill reaps
// the child, which would otherwise stay as a zombie. The source and headers written for the build
// remain in the cache.
void cancel_host_build(HostBuildJob& job) {
  if (job.pid < 0) return;
  kill(job.pid, SIGKILL);
  wait_for(job.pid);
  job.pid = -1;
  std::remove(job.tmp.c_str());
  std::remove((job.tmp + ".log").c_str());
}

}  // namespace cudasim
