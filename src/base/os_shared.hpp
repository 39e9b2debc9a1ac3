// What os_posix.cpp and os_windows.cpp give os.cpp and take from it, for
// Whole_file: its temporaries' names, the table from which an interrupt
// removes those being written, and the system's write. No other file
// includes this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ---- from os.cpp

/// A short name for a temporary file beside `path`, whose folder part ends
/// at its last character of `separators`: the target's own name may
/// already be as long as the file system allows. Is_temporary_name knows
/// these names.
std::string Temporary_name(const std::string& path, std::string_view separators, int pid);

/// Lists a temporary file (its path in the system's own form, which must
/// live until Unlist_temporary) for removal on interrupt. Returns its place
/// in the table, -1 when the table is full: the file is then simply not
/// listed (ten page saves and sixteen image saves run at once at most).
int List_temporary(const void* native_path);
void Unlist_temporary(int slot);

/// Creating a temporary file and listing it is one step that an interrupt
/// waits out. Start_creating_temporary begins it and says whether the file
/// may be created (false once an interrupt began); Done_creating_temporary
/// ends it, created or not.
bool Start_creating_temporary();
void Done_creating_temporary();

/// For the interrupt handler: stops every later creation, waits (calling
/// `pause` between looks) for the creations under way, then calls
/// `remove` on each listed path. Safe in a signal handler when both are.
void Remove_temporaries_now(void (*pause)(), void (*remove)(const void* native_path));

/// For the interrupt handler: true when this interrupt only asks the run to
/// stop (Stop_gently_on_interrupt was called and it is the first), after
/// setting the flag. Lock-free atomics only: safe in a signal handler.
bool Take_interrupt_gently();

// ---- from the system's file

/// Writes up to `size` bytes to the open file: how many it wrote, 0 or
/// less when it failed (errno says why when less). What a signal
/// interrupted is tried again.
long long Write_some(int fd, const char* data, std::size_t size);

/// Moves the open file's position to `offset` from its start; false when
/// it failed (errno says why).
bool Seek_to(int fd, unsigned long long offset);
