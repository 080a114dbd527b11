// Extended attributes as macOS declares them (getxattr(2), setxattr(2), listxattr(2),
// removexattr(2) in Apple's manual pages), for the macOS cross-check only: the headers that
// the zig toolchain carries lack this one. Every call takes an `options` argument, and the
// value calls a `position`, unlike Linux's.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define XATTR_NOFOLLOW 0x0001
#define XATTR_CREATE 0x0002
#define XATTR_REPLACE 0x0004
#define XATTR_NOSECURITY 0x0008
#define XATTR_NODEFAULT 0x0010
#define XATTR_SHOWCOMPRESSION 0x0020

#define XATTR_MAXNAMELEN 127
#define XATTR_FINDERINFO_NAME "com.apple.FinderInfo"
#define XATTR_RESOURCEFORK_NAME "com.apple.ResourceFork"

#ifdef __cplusplus
extern "C" {
#endif

ssize_t getxattr(const char* path, const char* name, void* value, size_t size,
                 u_int32_t position, int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int setxattr(const char* path, const char* name, const void* value, size_t size,
             u_int32_t position, int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
int removexattr(const char* path, const char* name, int options);
int fremovexattr(int fd, const char* name, int options);
ssize_t listxattr(const char* path, char* namebuf, size_t size, int options);
ssize_t flistxattr(int fd, char* namebuf, size_t size, int options);

#ifdef __cplusplus
}
#endif
