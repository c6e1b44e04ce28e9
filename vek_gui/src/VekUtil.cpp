/*
 * Gives the settings application its conversions between byte strings and wxString, the paths of
 * its resource files, and the encoding and opening of URLs. The functions share no state; the path
 * functions build on one another and read the environment afresh at each call.
 */
#include "vek_gui/src/VekUtil.h"

#include <wx/mimetype.h>
#include <wx/utils.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef VEK_QUILLANE_DATA_DIR
// Used only when the build defines no data folder of its own.
#define VEK_QUILLANE_DATA_DIR "/usr/local/share/Quillane"
#endif

void vek_wxString_from_string(wxString& out, const char* bytes) {
    out.clear();
    if (bytes == nullptr) {
        return;
    }
    for (const char* b = bytes; *b != 0; ++b) {
        // Plain char may be signed, so going through unsigned char keeps byte 0xE9 at code 233
        // instead of a negative value.
        out.append(1, wxUniChar(static_cast<unsigned int>(static_cast<unsigned char>(*b))));
    }
}

void vek_wxString_to_string(const wxString& text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    size_t at = 0;
    // Stops one short of the size to leave room for the NUL: a buffer of 4 takes three characters.
    for (wxString::const_iterator i = text.begin(); i != text.end() && at + 1 < size; ++i) {
        const wxUniChar c = *i;
        // Beyond ASCII the toolkit's own narrowing (wxUniChar::ToHi8bit).
        buffer[at++] = c.GetValue() < 0x80 ? static_cast<char>(c.GetValue()) : static_cast<char>(c);
    }
    buffer[at] = 0;
}

// --- Resources ------------------------------------------------------------------------------

wxString vekResourcesDir() {
    wxString dir;
    if (wxGetEnv(VEK_RESOURCES_DIR_VARIABLE, &dir) && !dir.empty()) {
        return dir;
    }
    return wxString::FromUTF8(VEK_QUILLANE_DATA_DIR);
}

wxString vekResourceFolder() {
    wxString dir = vekResourcesDir();
    if (!dir.EndsWith("/")) {
        dir += "/";
    }
    return dir + "res/";
}

wxString vekResourcePath(const wxString& name) { return vekResourceFolder() + name; }

// --- URLs -----------------------------------------------------------------------------------

int from_hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // 'a' is 97 and gives 10, as does 'A'. The caller must pass a hex digit, since 'g' would give
    // 16.
    return std::tolower(static_cast<unsigned char>(c)) - 87;
}

char to_hex(int value) { return "0123456789abcdef"[value & 15]; }

char* vek_url_encode(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    // Sized for the worst case, three characters for each byte plus the NUL.
    auto* out = static_cast<char*>(std::malloc(length * 3 + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char* at = out;
    for (const char* p = text; *p != 0; ++p) {
        // isalnum needs a non-negative value, and so does the shift that picks the high digit: '/'
        // is 0x2F and becomes "%2f".
        const auto c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            *at++ = static_cast<char>(c);
        } else if (c == ' ') {
            *at++ = '+';
        } else {
            *at++ = '%';
            *at++ = to_hex(c >> 4);
            *at++ = to_hex(c & 15);
        }
    }
    *at = 0;
    return out;
}

void vekOpenUrl(const wxString& url) {
    std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromExtension("html"));
    if (!type) {
        return;
    }
    wxString command = type->GetOpenCommand(url);
    if (command.empty()) {
        return;
    }
    if (command.Contains("http://")) {
        command.Replace("file://", "");
    }
    (void)wxExecute(command, wxEXEC_ASYNC);  // an opener that fails to start shows nothing
}
