// Small file systems for the tests of the actions: an image file made with
// mkfs and mounted through a loop device (XFS with reflink, btrfs, ext4),
// or a tmpfs, in a fresh scratch directory of its own, unmounted and
// deleted when the object goes away, whatever the test's result (mounted
// in a mount namespace of the test process's own, so that even a killed
// test leaves no mount behind). Needs
// root, a loop device and the file system's mkfs; without them `mounted`
// is false and `why_not` says what was missing, for GTEST_SKIP().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixture.h"

struct fs_image {
  std::string kind;         // "xfs", "btrfs", "ext4" or "tmpfs"
  scratch_dir home;         // holds the image file and the mount point
  std::string root;         // the mounted file system's top directory
  bool mounted = false;
  std::string why_not;

  explicit fs_image(const std::string& kind);
  ~fs_image();
  fs_image(const fs_image&) = delete;
  fs_image& operator=(const fs_image&) = delete;
  // root + "/" + name
  std::string at(const std::string& name) const;
};

// Whether file systems of `kind` share blocks between files (reflink).
bool shares_blocks(const std::string& kind);

// The free bytes of the file system that holds `path`, after a syncfs so
// that space freed in the background is counted; -1 on error.
int64_t free_bytes(const std::string& path);

// Sets or clears the immutable flag (chattr +i / -i); false on error.
bool set_immutable(const std::string& path, bool on);

// Whether every extent of the file at `path` is marked shared (FIEMAP),
// and it has at least one; false on error.
bool all_extents_shared(const std::string& path);

// One extent of a file as FIEMAP maps it: where in the file, where on
// the device, how long, and its flags but FIEMAP_EXTENT_SHARED (which a
// file whose blocks another file comes to share gains without moving).
struct file_extent {
  uint64_t logical = 0, physical = 0, length = 0;
  uint32_t flags = 0;
  bool operator==(const file_extent&) const = default;
};

// The extents of the file at `path`, after a sync so that none is still
// to be placed; false on error.
bool file_extents(const std::string& path, std::vector<file_extent>* extents);

// Whether any extent of the file at `path` is marked shared (FIEMAP);
// false on error.
bool any_extent_shared(const std::string& path);

// Runs `argv` (looked up in PATH and the sbin folders) and waits; returns
// its exit status, -1 when it could not run; its standard error in *err.
int run_tool(const std::vector<std::string>& argv, std::string* err);

// A read-only bind mount of `from` on `on` (made here), unmounted when
// the object goes away: names under it cannot be changed (EROFS).
struct read_only_bind {
  std::string on;
  bool mounted = false;  // bound and made read-only
  bool bound = false;
  read_only_bind(const std::string& from, const std::string& on);
  ~read_only_bind();
  read_only_bind(const read_only_bind&) = delete;
  read_only_bind& operator=(const read_only_bind&) = delete;
};
