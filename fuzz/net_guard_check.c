// The network guard's own check, built like the fuzz targets and with the same guard: the input
// names one way of reaching the network, and fuzz/run expects each one to abort with the guard's
// message for it ("nothing" must run through). The ways are those a target's code could take:
// a lookup and a socket of its own, either one on another thread, a lookup bound the way a shared
// library's call is (curl's, GLib's), a curl request, and a raw system call that no libc function
// sees.
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static void lookUp(void) {
  struct addrinfo* found = NULL;
  // localhost: /etc/hosts answers it, no DNS server needed.
  if (getaddrinfo("localhost", "80", NULL, &found) == 0) freeaddrinfo(found);
}

static void openSocket(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) close(fd);
}

static void* onThread(void* what) {
  ((void (*)(void))what)();
  return NULL;
}

static void onAnotherThread(void (*what)(void)) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, onThread, (void*)what) != 0) abort();
  pthread_join(thread, NULL);
}

static void viaCurl(void) {
  CURL* curl = curl_easy_init();
  if (!curl) abort();
  curl_easy_setopt(curl, CURLOPT_URL, "http://guard-check.invalid/");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

static void rawSocketCall(void) {
  long fd = syscall(SYS_socket, AF_INET6, SOCK_DGRAM, 0);
  if (fd >= 0) close((int)fd);
}

static void socketPair(void) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
    close(fds[0]);
    close(fds[1]);
  }
}

// A shared library's getaddrinfo is bound by the dynamic linker's global search, as dlsym does
// here: the guard's stands in for libc's only if the executable exports it.
static void lookUpAsALibraryDoes(void) {
  int (*lookUpFunction)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  *(void**)&lookUpFunction = dlsym(RTLD_DEFAULT, "getaddrinfo");
  if (!lookUpFunction) abort();
  struct addrinfo* found = NULL;
  if (lookUpFunction("localhost", "80", NULL, &found) == 0) freeaddrinfo(found);
}

static void lookUpOld(void) { (void)gethostbyname("localhost"); }

static void reverseLookUp(void) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[256];
  (void)getnameinfo((const struct sockaddr*)&address, sizeof address, host, sizeof host, NULL, 0, 0);
}

static void lookUpOnAnotherThread(void) { onAnotherThread(lookUp); }
static void socketOnAnotherThread(void) { onAnotherThread(openSocket); }
static void nothing(void) {}

static const struct {
  const char* name;
  void (*run)(void);
} kWays[] = {
    {"nothing", nothing},
    {"getaddrinfo", lookUp},
    {"getaddrinfo-thread", lookUpOnAnotherThread},
    {"getaddrinfo-dynamic", lookUpAsALibraryDoes},
    {"gethostbyname", lookUpOld},
    {"getnameinfo", reverseLookUp},
    {"curl", viaCurl},
    {"socket", openSocket},
    {"socket-thread", socketOnAnotherThread},
    {"socket-syscall", rawSocketCall},
    {"socketpair", socketPair},
};

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = size;
  while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) --length;
  for (size_t i = 0; i < sizeof kWays / sizeof kWays[0]; ++i) {
    if (strlen(kWays[i].name) == length && memcmp(kWays[i].name, data, length) == 0) {
      kWays[i].run();
      fprintf(stderr, "net guard check: %s ran through\n", kWays[i].name);
      return 0;
    }
  }
  fprintf(stderr, "net guard check: no way named %.*s\n", (int)length, (const char*)data);
  abort();
}
