// Helpers the settings application's windows and models share that need no
// window: the byte strings of the service's records as wxString and back,
// the application's resource folder, and URL texts.
//
// Threads: the wx main thread, except where a function says it is pure.
#pragma once

#include <wx/string.h>

#include <cstddef>

// Clears `out` and appends each byte of the NUL-terminated text as one
// character (its Latin-1 code point). The service's texts are ASCII.
void vek_wxString_from_string(wxString& out, const char* bytes);
// Writes at most size - 1 characters and a NUL: characters below 0x80 as they
// are, others through wxUniChar::ToHi8bit. Nothing for a size of 0.
void vek_wxString_to_string(const wxString& text, char* buffer, size_t size);

// --- Resources ------------------------------------------------------------------------------
//
// The application's resources (its pictures, the licence text, the user
// guide) are installed in "res" under the data folder share/Quillane of the
// installation prefix, and are found there, never from the working folder.
// The environment variable QUILLANE_RESOURCES_DIR names another data folder
// (the tests point it at the source tree's vek_gui).

constexpr const char* VEK_RESOURCES_DIR_VARIABLE = "QUILLANE_RESOURCES_DIR";

// The data folder: the variable's value when set and not empty, else the
// installed share/Quillane.
wxString vekResourcesDir();
// The folder of the pictures and other resource files, with a trailing "/".
wxString vekResourceFolder();
// The full path of a resource file.
wxString vekResourcePath(const wxString& name);

// --- URLs -----------------------------------------------------------------------------------

// '0'..'9' give 0..9, a letter its lower-case code minus 87 (pure).
int from_hex(char c);
// The digit of "0123456789abcdef" for the low four bits (pure).
char to_hex(int value);
// Letters and digits kept, a blank as '+', '-', '.', '_' and '~' kept, every
// other byte as '%' and two lower-case hex digits. The new text (at most
// three times the length plus one bytes) is the caller's, freed with free();
// null for a null text or when memory runs out (pure).
char* vek_url_encode(const char* text);

// Opens the URL with the program the system names for HTML files; nothing
// when it names none. A command that takes "http://" URLs gets no "file://".
void vekOpenUrl(const wxString& url);
