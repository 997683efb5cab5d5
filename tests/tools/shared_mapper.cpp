// Maps the file named by its argument shared and read-only, reads every page of it so each
// is resident in this process, then writes one byte to descriptor 3 and waits to be killed.
// Two of these hold the same pages, as two processes hold a shared library's.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return 3;
  const auto* bytes = static_cast<const volatile unsigned char*>(
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0));
  if (bytes == MAP_FAILED) return 4;
  const long page = ::sysconf(_SC_PAGESIZE);
  unsigned sum = 0;
  for (off_t at = 0; at < st.st_size; at += page) sum += bytes[at];
  const char ready = static_cast<char>('r' + (sum & 0));
  if (::write(3, &ready, 1) != 1) return 5;
  for (;;) ::pause();
}
