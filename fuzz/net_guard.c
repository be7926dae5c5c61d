// Linked into every fuzz target: the process may neither look up a name nor open a socket.
// A fuzz run must not depend on the machine's network (a lookup left in flight at exit once
// showed up as a leak in glibc's resolver and failed a run at random), so the first attempt
// aborts, and libFuzzer reports it as a crash with the stack and the input that got there.
//
// Two layers:
// - the name lookups are defined here and so take the place of libc's, also for the shared
//   libraries (curl, GLib): they stop a lookup even where /etc/hosts alone would answer it;
// - a seccomp filter, set before main, traps the socket and socketpair system calls, whoever
//   makes them (glibc's resolver and nscd client inside libc, a raw syscall).
// fuzz/net_guard_check.c and fuzz/run check that both layers hold.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define GUARD_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define GUARD_ARCH AUDIT_ARCH_AARCH64
#else
#error "net_guard.c: the seccomp filter knows x86-64 and AArch64 only"
#endif

static void say(const char* text) {
  // write(2) alone: this also runs in a signal handler.
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) {
      text += n;
      left -= (size_t)n;
    }
  }
}

__attribute__((noreturn)) static void refuse(const char* call, const char* name) {
  say("net guard: ");
  say(call);
  say("(");
  say(name ? name : "");
  say(") in a fuzz target, which must never use the network\n");
  abort();
}

static void onSigsys(int signal, siginfo_t* info, void* context) {
  (void)signal;
  (void)context;
  if (info->si_arch == GUARD_ARCH && info->si_syscall == SYS_socket) refuse("socket", "");
  if (info->si_arch == GUARD_ARCH && info->si_syscall == SYS_socketpair) refuse("socketpair", "");
  refuse("a system call of another ABI", "");
}

static void fail(const char* what) {
  say("net guard: cannot guard the process: ");
  say(what);
  say("\n");
  abort();
}

__attribute__((constructor)) static void guardTheProcess(void) {
  // The sanitizers' symbolizer is started from this process and inherits the filter, without the
  // handler; with debuginfod addresses set it would try to fetch symbols and die on the socket.
  unsetenv("DEBUGINFOD_URLS");

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onSigsys;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, NULL) != 0) fail("sigaction(SIGSYS)");

  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, GUARD_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),  // another ABI's numbers: none is looked into
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 2, 0),
      // x32's numbers (this bit set) come with x86-64's arch value: trapped as another ABI's.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl(PR_SET_NO_NEW_PRIVS)");
  // TSYNC: every thread already running gets the filter too.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    fail("seccomp(SECCOMP_SET_MODE_FILTER)");
}

int getaddrinfo(const char* restrict node, const char* restrict service, const struct addrinfo* restrict hints,
                struct addrinfo** restrict result) {
  (void)service;
  (void)hints;
  (void)result;
  refuse("getaddrinfo", node);
}

int getnameinfo(const struct sockaddr* restrict address, socklen_t length, char* restrict host, socklen_t hostLength,
                char* restrict service, socklen_t serviceLength, int flags) {
  (void)address;
  (void)length;
  (void)host;
  (void)hostLength;
  (void)service;
  (void)serviceLength;
  (void)flags;
  refuse("getnameinfo", "");
}

struct hostent* gethostbyname(const char* name) { refuse("gethostbyname", name); }

struct hostent* gethostbyname2(const char* name, int family) {
  (void)family;
  refuse("gethostbyname2", name);
}

int gethostbyname_r(const char* restrict name, struct hostent* restrict host, char* restrict buffer, size_t length,
                    struct hostent** restrict result, int* restrict error) {
  (void)host;
  (void)buffer;
  (void)length;
  (void)result;
  (void)error;
  refuse("gethostbyname_r", name);
}

int gethostbyname2_r(const char* restrict name, int family, struct hostent* restrict host, char* restrict buffer,
                     size_t length, struct hostent** restrict result, int* restrict error) {
  (void)family;
  (void)host;
  (void)buffer;
  (void)length;
  (void)result;
  (void)error;
  refuse("gethostbyname2_r", name);
}

struct hostent* gethostbyaddr(const void* address, socklen_t length, int family) {
  (void)address;
  (void)length;
  (void)family;
  refuse("gethostbyaddr", "");
}
