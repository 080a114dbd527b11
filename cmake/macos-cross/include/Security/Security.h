// The part of the Security framework that the daemon uses (the static check of a bundle's
// code signature), declared as Apple's documentation gives it (SecStaticCode, SecRequirement,
// SecCSFlags and the static code validation flags), for the macOS cross-check only: the zig
// toolchain carries no frameworks. The opaque types are distinct, as they are on a Mac.
//
// Ownership follows CoreFoundation's rules: the objects that a Create function hands back
// through its last argument belong to the caller, who releases them with CFRelease, and so
// does the CFError that a check hands back.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;
enum { errSecSuccess = 0 };

typedef uint32_t SecCSFlags;
enum {
  kSecCSDefaultFlags = 0,
  // For universal programs: every architecture, not only the one this Mac would run.
  kSecCSCheckAllArchitectures = 1u << 0,
  // Nested code (frameworks, helpers, plug-ins) is checked as well.
  kSecCSCheckNestedCode = 1u << 3,
  // A bundle's structure must not allow tampering; a weak resource envelope is refused.
  kSecCSStrictValidate = 1u << 4,
  // Symbolic links in the bundle must not point outside it.
  kSecCSRestrictSymlinks = 1u << 7,
  // Nothing that needs the network (online revocation, notarization) is done.
  kSecCSNoNetworkAccess = 1u << 29,
};

typedef const struct SecOpaqueStaticCode* SecStaticCodeRef;
typedef struct SecOpaqueRequirement* SecRequirementRef;

// macOS 10.5 and later. `path` is a file URL of the bundle's directory.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// macOS 10.5 and later; `text` in the code signing requirement language.
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);
// macOS 10.6 and later. errSecSuccess when the code is signed, intact and satisfies
// `requirement`; otherwise `*errors`, when `errors` is not NULL, receives a CFError.
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef staticCode, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors);

#ifdef __cplusplus
}
#endif
