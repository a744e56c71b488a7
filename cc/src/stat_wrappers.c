/* Before glibc 2.33 the stat and mknod functions were not exported: programs linked small
   static wrappers around __xstat and its kin, which take the layout's version first (3 on
   ARM: the kernel's struct stat; 0 for mknod). These are those wrappers, for a library
   linked for such a glibc. Each is built on its own (-DWRAP_name), so that a library takes
   only the imports of the wrappers it calls. They stay hidden, as glibc's own were.

   Likewise fcntl64, which the headers call for fcntl with 64-bit file offsets: before
   glibc 2.28 fcntl itself took the 64-bit commands (F_GETLK64, ...), which those offsets
   make F_GETLK and its kin. */
struct stat;
struct stat64;
typedef unsigned long long dev_t_;
typedef unsigned int mode_t_;

#define WRAPPER __attribute__((visibility("hidden")))
enum { stat_layout = 3, mknod_layout = 0 };

#ifdef WRAP_stat
int __xstat(int, const char *, struct stat *);
WRAPPER int stat(const char *path, struct stat *buf) { return __xstat(stat_layout, path, buf); }
#endif
#ifdef WRAP_fstat
int __fxstat(int, int, struct stat *);
WRAPPER int fstat(int fd, struct stat *buf) { return __fxstat(stat_layout, fd, buf); }
#endif
#ifdef WRAP_lstat
int __lxstat(int, const char *, struct stat *);
WRAPPER int lstat(const char *path, struct stat *buf) { return __lxstat(stat_layout, path, buf); }
#endif
#ifdef WRAP_fstatat
int __fxstatat(int, int, const char *, struct stat *, int);
WRAPPER int fstatat(int dirfd, const char *path, struct stat *buf, int flags)
{
    return __fxstatat(stat_layout, dirfd, path, buf, flags);
}
#endif
#ifdef WRAP_stat64
int __xstat64(int, const char *, struct stat64 *);
WRAPPER int stat64(const char *path, struct stat64 *buf) { return __xstat64(stat_layout, path, buf); }
#endif
#ifdef WRAP_fstat64
int __fxstat64(int, int, struct stat64 *);
WRAPPER int fstat64(int fd, struct stat64 *buf) { return __fxstat64(stat_layout, fd, buf); }
#endif
#ifdef WRAP_lstat64
int __lxstat64(int, const char *, struct stat64 *);
WRAPPER int lstat64(const char *path, struct stat64 *buf) { return __lxstat64(stat_layout, path, buf); }
#endif
#ifdef WRAP_fstatat64
int __fxstatat64(int, int, const char *, struct stat64 *, int);
WRAPPER int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags)
{
    return __fxstatat64(stat_layout, dirfd, path, buf, flags);
}
#endif
#ifdef WRAP_mknod
int __xmknod(int, const char *, mode_t_, dev_t_ *);
WRAPPER int mknod(const char *path, mode_t_ mode, dev_t_ dev) { return __xmknod(mknod_layout, path, mode, &dev); }
#endif
#ifdef WRAP_mknodat
int __xmknodat(int, int, const char *, mode_t_, dev_t_ *);
WRAPPER int mknodat(int dirfd, const char *path, mode_t_ mode, dev_t_ dev)
{
    return __xmknodat(mknod_layout, dirfd, path, mode, &dev);
}
#endif
#ifdef WRAP_fcntl64
int fcntl(int, int, ...);
WRAPPER int fcntl64(int fd, int command, void *argument) { return fcntl(fd, command, argument); }
#endif
