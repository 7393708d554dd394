// forgetful: a FUSE file system of one file that forgets, at a power cut,
// every write it was not told to make durable.
//
//   forgetful BACKING MOUNTPOINT
//
// MOUNTPOINT then holds two files:
//
//   image    as large as BACKING, and meant for a loop device. BACKING holds
//            its durable bytes; every write since the last flush is pending,
//            kept here in memory, one version of a 4 KiB page per write that
//            touched it, and read back as the newest version. fsync and
//            close (FUSE fsync and flush) write the newest version of every
//            pending page to BACKING: they are then durable.
//   control  one command per write; a read says the state, one "key value"
//            pair a line: state (alive, dead or scratch), writes, flushes,
//            pending, cuts, last-cut.
//
// The commands:
//
//   cut KEEP SEED          cut the power now
//   arm write N KEEP SEED  cut it when the Nth write from now arrives,
//                          which is then lost
//   arm flush N KEEP SEED  cut it when the Nth fsync from now arrives,
//                          instead of making anything durable
//   revive                 give the power back
//   revive scratch         give it back for a look only: from now on a
//                          flush succeeds but leaves every write pending,
//                          and a cut keeps none, so that BACKING stays as
//                          the last cut left it
//
// A cut goes through the pending versions oldest first and keeps each one
// with a chance of KEEP percent, drawn from SEED, writing the ones kept to
// BACKING in their order: every page ends as durable or as any version
// written to it since, whatever the order the writes arrived in, as a disk
// whose cache loses some of its writes leaves it. After a cut every read,
// write and fsync of `image` fails with EIO until `revive`, so that nothing
// the kernel still holds (an unmount, a last write-back) reaches BACKING; a
// read after `revive` returns BACKING's bytes.
//
// It runs in the foreground on one thread: requests are served one at a
// time in the order they arrive, so a command written to `control` takes
// effect between two of them and nothing else can interleave. Both files
// are opened for direct I/O, so no page cache between the kernel and this
// process can answer a read with bytes that were forgotten.
#define FUSE_USE_VERSION 31
// pread, pwrite and the file type bits, in strict C.
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { page_size = 4096 };

// The page at `page` as one write left it.
struct version {
  size_t page;
  unsigned char bytes[page_size];
};

static struct {
  int backing;
  off_t size;
  size_t pages;
  // The newest pending version of each page, or NULL.
  struct version** newest;
  // Every pending version, oldest first.
  struct version** log;
  size_t logged;
  size_t capacity;
  bool dead;
  bool scratch;
  uint64_t writes;
  uint64_t flushes;
  uint64_t cuts;
  // An armed cut: at which write or fsync count it strikes, and how.
  enum { unarmed, at_write, at_flush } armed;
  uint64_t armed_at;
  unsigned armed_keep;
  uint64_t armed_seed;
  char last_cut[128];
} fs;

static const char image_path[] = "/image";
static const char control_path[] = "/control";

// splitmix64: the same seed keeps the same versions on every machine.
static uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

static int write_backing(const struct version* version) {
  const off_t at = (off_t)version->page * page_size;
  size_t length = page_size;
  if (at + (off_t)length > fs.size) length = (size_t)(fs.size - at);
  const ssize_t done = pwrite(fs.backing, version->bytes, length, at);
  if (done < 0) return -errno;
  return (size_t)done == length ? 0 : -EIO;
}

static int read_backing(size_t page, unsigned char* into) {
  memset(into, 0, page_size);
  size_t got = 0;
  while (got < page_size) {
    const ssize_t done =
        pread(fs.backing, into + got, page_size - got, (off_t)(page * page_size + got));
    if (done < 0) return -errno;
    if (done == 0) break;  // past the end: the rest stays zeros
    got += (size_t)done;
  }
  return 0;
}

static void forget_pending(void) {
  for (size_t i = 0; i < fs.logged; ++i) {
    fs.newest[fs.log[i]->page] = NULL;
    free(fs.log[i]);
  }
  fs.logged = 0;
}

// Makes the newest version of every pending page durable.
static int persist(void) {
  int result = 0;
  for (size_t i = 0; i < fs.logged && result == 0; ++i) {
    const struct version* version = fs.log[i];
    if (fs.newest[version->page] == version) result = write_backing(version);
  }
  forget_pending();
  return result;
}

static void cut(unsigned keep, uint64_t seed) {
  uint64_t state = seed;
  size_t kept = 0;
  const size_t pending = fs.logged;
  for (size_t i = 0; i < fs.logged; ++i) {
    // BACKING stays as it is once the power came back for a look only.
    if (next_random(&state) % 100 < keep && !fs.scratch) {
      // A backing file that fails here fails the sweep's checks later.
      if (write_backing(fs.log[i]) != 0) fprintf(stderr, "forgetful: a kept write failed\n");
      ++kept;
    }
  }
  forget_pending();
  fs.dead = true;
  fs.armed = unarmed;
  ++fs.cuts;
  snprintf(fs.last_cut, sizeof fs.last_cut, "kept %zu of %zu pending page writes", kept, pending);
}

static int add_version(size_t page, const char* bytes, size_t from, size_t length) {
  if (fs.logged == fs.capacity) {
    const size_t capacity = fs.capacity ? 2 * fs.capacity : 1024;
    struct version** log = realloc(fs.log, capacity * sizeof *log);
    if (!log) return -ENOMEM;
    fs.log = log;
    fs.capacity = capacity;
  }
  struct version* version = malloc(sizeof *version);
  if (!version) return -ENOMEM;
  version->page = page;
  if (fs.newest[page]) {
    memcpy(version->bytes, fs.newest[page]->bytes, page_size);
  } else {
    const int result = read_backing(page, version->bytes);
    if (result != 0) {
      free(version);
      return result;
    }
  }
  memcpy(version->bytes + from, bytes, length);
  fs.log[fs.logged++] = version;
  fs.newest[page] = version;
  return 0;
}

static int image_write(const char* buffer, size_t size, off_t offset) {
  if (fs.dead) return -EIO;
  ++fs.writes;
  if (fs.armed == at_write && fs.writes == fs.armed_at) {
    cut(fs.armed_keep, fs.armed_seed);
    return -EIO;
  }
  if (offset < 0 || offset > fs.size || (off_t)size > fs.size - offset) return -ENOSPC;
  size_t done = 0;
  while (done < size) {
    const uint64_t at = (uint64_t)offset + done;
    const size_t page = (size_t)(at / page_size);
    const size_t from = (size_t)(at % page_size);
    size_t length = page_size - from;
    if (length > size - done) length = size - done;
    const int result = add_version(page, buffer + done, from, length);
    if (result != 0) return result;
    done += length;
  }
  return (int)size;
}

static int image_read(char* buffer, size_t size, off_t offset) {
  if (fs.dead) return -EIO;
  if (offset >= fs.size) return 0;
  if ((off_t)size > fs.size - offset) size = (size_t)(fs.size - offset);
  unsigned char page_bytes[page_size];
  size_t done = 0;
  while (done < size) {
    const uint64_t at = (uint64_t)offset + done;
    const size_t page = (size_t)(at / page_size);
    const size_t from = (size_t)(at % page_size);
    size_t length = page_size - from;
    if (length > size - done) length = size - done;
    const unsigned char* source = page_bytes;
    if (fs.newest[page]) {
      source = fs.newest[page]->bytes;
    } else {
      const int result = read_backing(page, page_bytes);
      if (result != 0) return result;
    }
    memcpy(buffer + done, source + from, length);
    done += length;
  }
  return (int)size;
}

static int image_sync(bool counted) {
  if (fs.dead) return -EIO;
  if (counted) {
    ++fs.flushes;
    if (fs.armed == at_flush && fs.flushes == fs.armed_at) {
      cut(fs.armed_keep, fs.armed_seed);
      return -EIO;
    }
  }
  return fs.scratch ? 0 : persist();
}

static int control_command(const char* text, size_t size) {
  char line[128];
  if (size >= sizeof line) return -EINVAL;
  memcpy(line, text, size);
  // A command may end in a newline, as `echo` writes it.
  size_t length = size;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == ' ')) --length;
  line[length] = '\0';
  char kind[16];
  uint64_t count = 0;
  unsigned keep = 0;
  uint64_t seed = 0;
  if (sscanf(line, "cut %u %" SCNu64, &keep, &seed) == 2 && keep <= 100) {
    if (fs.dead) return -EIO;
    cut(keep, seed);
    return (int)size;
  }
  if (sscanf(line, "arm %15s %" SCNu64 " %u %" SCNu64, kind, &count, &keep, &seed) == 4 &&
      count > 0 && keep <= 100) {
    if (strcmp(kind, "write") == 0) {
      fs.armed = at_write;
      fs.armed_at = fs.writes + count;
    } else if (strcmp(kind, "flush") == 0) {
      fs.armed = at_flush;
      fs.armed_at = fs.flushes + count;
    } else {
      return -EINVAL;
    }
    fs.armed_keep = keep;
    fs.armed_seed = seed;
    return (int)size;
  }
  if (strcmp(line, "revive") == 0 || strcmp(line, "revive scratch") == 0) {
    fs.dead = false;
    fs.scratch = line[6] != '\0';
    return (int)size;
  }
  return -EINVAL;
}

static int control_read(char* buffer, size_t size, off_t offset) {
  char text[512];
  const int length =
      snprintf(text, sizeof text,
               "state %s\nwrites %" PRIu64 "\nflushes %" PRIu64 "\npending %zu\ncuts %" PRIu64
               "\nlast-cut %s\n",
               fs.dead      ? "dead"
               : fs.scratch ? "scratch"
                            : "alive",
               fs.writes, fs.flushes, fs.logged, fs.cuts, fs.cuts ? fs.last_cut : "none");
  // The whole state at offset 0 and nothing further on, so that no reader
  // gets the halves of two states.
  if (length < 0 || offset != 0) return 0;
  const size_t count = (size_t)length < size ? (size_t)length : size;
  memcpy(buffer, text, count);
  return (int)count;
}

static void* forgetful_init(struct fuse_conn_info* conn, struct fuse_config* config) {
  (void)conn;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  return NULL;
}

static int forgetful_getattr(const char* path, struct stat* status, struct fuse_file_info* file) {
  (void)file;
  memset(status, 0, sizeof *status);
  status->st_uid = getuid();
  status->st_gid = getgid();
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0700;
    status->st_nlink = 2;
  } else if (strcmp(path, image_path) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = fs.size;
  } else if (strcmp(path, control_path) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int forgetful_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                             struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, image_path + 1, NULL, 0, 0);
  fill(buffer, control_path + 1, NULL, 0, 0);
  return 0;
}

static int forgetful_open(const char* path, struct fuse_file_info* file) {
  if (strcmp(path, image_path) != 0 && strcmp(path, control_path) != 0) return -ENOENT;
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

static int forgetful_truncate(const char* path, off_t size, struct fuse_file_info* file) {
  (void)file;
  // Opening `control` for writing may truncate it; the image keeps its size.
  if (strcmp(path, control_path) == 0) return 0;
  if (strcmp(path, image_path) == 0) return size == fs.size ? 0 : -EPERM;
  return -ENOENT;
}

static int forgetful_read(const char* path, char* buffer, size_t size, off_t offset,
                          struct fuse_file_info* file) {
  (void)file;
  if (strcmp(path, image_path) == 0) return image_read(buffer, size, offset);
  if (strcmp(path, control_path) == 0) return control_read(buffer, size, offset);
  return -ENOENT;
}

static int forgetful_write(const char* path, const char* buffer, size_t size, off_t offset,
                           struct fuse_file_info* file) {
  (void)file;
  if (strcmp(path, image_path) == 0) return image_write(buffer, size, offset);
  if (strcmp(path, control_path) == 0) return control_command(buffer, size);
  return -ENOENT;
}

static int forgetful_fsync(const char* path, int datasync, struct fuse_file_info* file) {
  (void)datasync;
  (void)file;
  return strcmp(path, image_path) == 0 ? image_sync(true) : 0;
}

static int forgetful_flush(const char* path, struct fuse_file_info* file) {
  (void)file;
  return strcmp(path, image_path) == 0 ? image_sync(false) : 0;
}

static const struct fuse_operations operations = {
    .init = forgetful_init,
    .getattr = forgetful_getattr,
    .readdir = forgetful_readdir,
    .open = forgetful_open,
    .truncate = forgetful_truncate,
    .read = forgetful_read,
    .write = forgetful_write,
    .fsync = forgetful_fsync,
    .flush = forgetful_flush,
};

int main(int argc, char* argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: forgetful BACKING MOUNTPOINT\n");
    return 2;
  }
  fs.backing = open(argv[1], O_RDWR);
  struct stat status;
  if (fs.backing < 0 || fstat(fs.backing, &status) != 0) {
    perror(argv[1]);
    return 1;
  }
  fs.size = status.st_size;
  fs.pages = (size_t)((fs.size + page_size - 1) / page_size);
  fs.newest = calloc(fs.pages ? fs.pages : 1, sizeof *fs.newest);
  if (!fs.newest) {
    perror("forgetful");
    return 1;
  }
  // In the foreground, one request at a time; the mount is this process's.
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "fsname=forgetful,subtype=forgetful",
                       argv[2], NULL};
  return fuse_main(6, fuse_argv, &operations, NULL);
}
