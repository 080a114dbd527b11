// The part of CoreFoundation that the daemon uses (reading property lists), declared as
// Apple's CoreFoundation reference documents it, for the macOS cross-check only: the zig
// toolchain carries no frameworks. The opaque types are distinct, as they are on a Mac, so
// that passing one kind of object where another is expected fails here too.
//
// Ownership (Apple's "Create Rule" and "Get Rule"): what a function whose name holds
// Create or Copy returns belongs to the caller, who releases it with CFRelease; what a Get
// function returns belongs to the object it came from. CFRelease(NULL) is not allowed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef unsigned int UInt32;
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;

typedef const void* CFTypeRef;
typedef const struct CFOpaqueAllocator* CFAllocatorRef;
typedef const struct CFOpaqueString* CFStringRef;
typedef const struct CFOpaqueData* CFDataRef;
typedef const struct CFOpaqueDictionary* CFDictionaryRef;
typedef const struct CFOpaqueArray* CFArrayRef;
typedef struct CFOpaqueError* CFErrorRef;
typedef const struct CFOpaqueURL* CFURLRef;
typedef CFTypeRef CFPropertyListRef;

static const CFIndex kCFNotFound = -1;

// NULL and kCFAllocatorDefault both stand for the current default allocator.
extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

// CFData
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);

// CFPropertyList: XML, binary and OpenStep property lists.
typedef CFIndex CFPropertyListFormat;
enum {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200
};
enum {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1 << 0,
  kCFPropertyListMutableContainersAndLeaves = 1 << 1
};
// macOS 10.6 and later. Returns NULL when `data` is no property list; *error, when
// `error` is not NULL, then holds a CFError that the caller owns.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options,
                                               CFPropertyListFormat* format,
                                               CFErrorRef* error);

// CFDictionary
CFTypeID CFDictionaryGetTypeID(void);
// NULL when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

// CFArray
CFTypeID CFArrayGetTypeID(void);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

// CFString
typedef UInt32 CFStringEncoding;
enum { kCFStringEncodingUTF8 = 0x08000100 };
CFTypeID CFStringGetTypeID(void);
// NULL when `cStr` is not valid in `encoding`.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
// The length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef theString);
// The most bytes `length` UTF-16 units can take in `encoding`, without a terminating NUL;
// kCFNotFound when that exceeds LONG_MAX.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the string as a NUL-terminated C string; false when the buffer is too small or
// the string cannot be converted.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);


// CFError: its description, for a person to read.
CFStringRef CFErrorCopyDescription(CFErrorRef err);

// CFURL: a file URL of the path in `buffer` (bytes of the file system's representation).
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean isDirectory);

#ifdef __cplusplus
}
#endif
