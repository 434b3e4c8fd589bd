/*
 * Turns an error number into a line of text. A fixed table is searched first; a number in which
 * Win32FromErrno packed an errno value is unpacked and described by the C library. A number that
 * neither covers gives an empty string.
 */
#include "win/message.h"

#include <cstring>

namespace win {

namespace {

// The text points to a string literal, so nothing is freed. It carries no line end, which
// SystemMessage adds.
struct Entry {
  DWORD code;
  const char* text;
};

// Searched from the top, so the entries need no order and a new one can go anywhere.
constexpr Entry kTexts[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_ACCESS_DENIED, "Access denied."},
    {ERROR_INVALID_HANDLE, "Invalid handle."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory for this command."},
    {ERROR_INVALID_DATA, "Invalid data."},
    {ERROR_OUTOFMEMORY, "Out of memory."},
    {ERROR_NO_MORE_FILES, "No more files."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_HANDLE_EOF, "End of file reached."},
    {ERROR_NOT_SUPPORTED, "Not supported."},
    {ERROR_FILE_EXISTS, "The file already exists."},
    {ERROR_INVALID_PARAMETER, "Invalid parameter."},
    {ERROR_BROKEN_PIPE, "The pipe was closed."},
    {ERROR_DISK_FULL, "The disk is full."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small."},
    {ERROR_INVALID_NAME, "Invalid file or folder name."},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty."},
    {ERROR_BAD_PATHNAME, "Invalid path."},
    {ERROR_ALREADY_EXISTS, "The object already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more items."},
    {ERROR_NOACCESS, "Invalid memory access."},
    {ERROR_BADDB, "The settings store file is damaged."},
    {ERROR_BADKEY, "Invalid settings key."},
    {ERROR_CANTREAD, "The settings key could not be read."},
    {ERROR_CANTWRITE, "The settings key could not be written."},
    {ERROR_REGISTRY_IO_FAILED, "Input/output error in the settings store."},
    {ERROR_KEY_DELETED, "The settings key has been deleted."},
    {ERROR_NO_UNICODE_TRANSLATION, "A character has no mapping in the target code page."},
    {ERROR_NOT_FOUND, "Not found."},
    {ERROR_CANCELLED, "Cancelled by the user."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_TIMEOUT, "The operation timed out."},
    {ERROR_INSTALL_FAILURE, "The installation failed."},
    {ERROR_UNSUPPORTED_TYPE, "Unsupported data type."},
    {ERROR_SUCCESS_REBOOT_REQUIRED, "Succeeded; a restart is needed for the changes to take effect."},
};

}  // namespace

std::string SystemMessage(DWORD code) {
  for (const Entry& e : kTexts)
    if (e.code == code) return std::string(e.text) + "\r\n";
  // Numbers made from errno values that have no classic counterpart.
  if ((code & 0xF0000000u) == 0x20000000u) {
    // The top four bits mark a packed errno and the rest is its value. Where ECONNREFUSED is 111,
    // it arrives as 0x2000006F, and the mask gives back 0x6F, which is 111.
    char buf[256];
    // This is the GNU form, which returns the text and may leave buf unused, so the returned
    // pointer is what counts.
    const char* t = strerror_r(static_cast<int>(code & 0x0FFFFFFFu), buf, sizeof buf);
    // The library's texts have no full stop; one is added to match the table.
    if (t && *t) return std::string(t) + ".\r\n";
  }
  // Empty means that no text is known; the last error is not touched.
  return {};
}

}  // namespace win
