/*
 * Finds controls drawn smaller than they need or reaching out of their parent. A recursive walk
 * measures the shown children of a window: a single-line field through GTK, its text area against
 * the pixel size of its text, other known controls by their rectangle against a needed size.
 * Findings go to one list, a parent's before its children's. The settled variant repeats the whole
 * walk while events are processed.
 */
#include <wx/anybutton.h>
#include <wx/bookctrl.h>
#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/wx/ts_wx.h"

namespace vek_test::wx {

namespace {

// GTK, which the toolkit is built on here, is asked what a field shows:
// wx's own estimate of a field's size (GetSizeFromTextSize) changes with the
// field's state by tens of pixels and cannot tell whether four dots fit. The
// library is already loaded by the toolkit; its headers are not needed.
struct Gtk {
    using TextArea = void (*)(void* entry, int rectangle[4]);
    using InvisibleChar = uint32_t (*)(void* entry);
    using CreateLayout = void* (*)(void* widget, const char* text);
    using PixelSize = void (*)(void* layout, int* width, int* height);
    using Unref = void (*)(void* object);

    // Looked up among the libraries already loaded; a name not found gives null, which ok() tests
    // before any call.
    TextArea text_area = reinterpret_cast<TextArea>(dlsym(RTLD_DEFAULT, "gtk_entry_get_text_area"));
    InvisibleChar invisible_char =
        reinterpret_cast<InvisibleChar>(dlsym(RTLD_DEFAULT, "gtk_entry_get_invisible_char"));
    CreateLayout create_layout =
        reinterpret_cast<CreateLayout>(dlsym(RTLD_DEFAULT, "gtk_widget_create_pango_layout"));
    PixelSize pixel_size =
        reinterpret_cast<PixelSize>(dlsym(RTLD_DEFAULT, "pango_layout_get_pixel_size"));
    Unref unref = reinterpret_cast<Unref>(dlsym(RTLD_DEFAULT, "g_object_unref"));

    bool ok() const {
        return text_area != nullptr && invisible_char != nullptr && create_layout != nullptr &&
               pixel_size != nullptr && unref != nullptr;
    }
};

std::string size_text(const wxSize& s) {
    return std::to_string(s.x) + "x" + std::to_string(s.y);
}

// Why a single-line field does not show what it must, or empty.
std::string field_short(wxTextCtrl* field) {
    // Looked up once, at the first field measured. A missing function makes the field count as
    // cut, so a test cannot pass on an unmeasured field.
    static const Gtk gtk;
    if (!gtk.ok()) {
        return "its text area cannot be measured (no GTK)";
    }
    // A single-line field's widget is the entry itself.
    void* entry = field->GetHandle();
    wxString shown = field->GetValue();
    // The dots replace the value before it is measured or quoted, so a typed password stays out of
    // the message below.
    if (field->HasFlag(wxTE_PASSWORD)) {
        const uint32_t dot = gtk.invisible_char(entry);
        shown = wxString(wxUniChar(dot != 0 ? dot : 0x25CF), 4);
    }
    int area[4] = {0, 0, 0, 0};  // x, y, width, height
    gtk.text_area(entry, area);
    // The layout comes with a reference owned here, so it is released once its size is read.
    void* layout = gtk.create_layout(entry, shown.utf8_str());
    int width = 0;
    int height = 0;
    gtk.pixel_size(layout, &width, &height);
    gtk.unref(layout);
    // Equal sizes fit: text 100 pixels wide passes in an area of 100 and is reported in one of 99.
    if (area[2] < width || area[3] < height) {
        return "text area " + std::to_string(area[2]) + "x" + std::to_string(area[3]) + " for '" +
               shown.utf8_string() + "' of " + std::to_string(width) + "x" +
               std::to_string(height);
    }
    return {};
}

// What the control needs; 0x0 for what is not a control.
wxSize needed(wxWindow* w) {
    if (auto* picture = dynamic_cast<wxStaticBitmap*>(w); picture != nullptr) {
        return picture->GetBitmap().IsOk() ? picture->GetBitmap().GetSize() : wxSize();
    }
    // Tested before the general case below, which would hold an unlabelled picture button to its
    // best size instead.
    if (auto* button = dynamic_cast<wxAnyButton*>(w);
        button != nullptr && button->GetLabel().empty() && button->GetBitmap().IsOk()) {
        return button->GetBitmap().GetSize();
    }
    if (dynamic_cast<wxStaticText*>(w) != nullptr || dynamic_cast<wxAnyButton*>(w) != nullptr ||
        dynamic_cast<wxChoice*>(w) != nullptr || dynamic_cast<wxHyperlinkCtrl*>(w) != nullptr) {
        // Drops the cached best size, so that a label changed since is counted.
        w->InvalidateBestSize();
        return w->GetBestSize();
    }
    return {};
}

void collect(wxWindow* window, std::vector<std::string>* cut) {
    const bool book = dynamic_cast<wxBookCtrlBase*>(window) != nullptr;
    const wxSize area = window->GetClientSize();
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsTopLevel() || !child->IsShown()) {
            continue;
        }
        const wxRect r = child->GetRect();
        std::string what = wxString(child->GetClassInfo()->GetClassName()).utf8_string() + " '" +
                           child->GetLabel().utf8_string() + "'";
        if (!child->GetName().empty()) {
            what += " (" + child->GetName().utf8_string() + ")";
        }
        if (auto* field = dynamic_cast<wxTextCtrl*>(child);
            field != nullptr && field->IsSingleLine()) {
            if (const std::string why = field_short(field); !why.empty()) {
                cut->push_back(what + ": " + why);
            }
        } else if (const wxSize need = needed(child);
                   r.width < need.x || r.height < need.y) {
            // A need of 0x0 does not get here: a multi-line field or an unknown control is judged
            // by its position alone.
            cut->push_back(what + ": " + size_text(r.GetSize()) + " of " + size_text(need));
        }
        // GetRight() is the last pixel inside: in an area 100 wide, a child 20 wide at x 80 ends
        // at 99 and fits, at 81 it ends at 100 and is reported.
        if (!book && (r.x < 0 || r.y < 0 || r.GetRight() >= area.x || r.GetBottom() >= area.y)) {
            cut->push_back(what + ": at " + std::to_string(r.x) + "," + std::to_string(r.y) +
                           " size " + size_text(r.GetSize()) + " out of " + size_text(area));
        }
        collect(child, cut);
    }
}

}  // namespace

std::vector<std::string> cut_controls(wxWindow* window) {
    std::vector<std::string> cut;
    collect(window, &cut);
    return cut;
}

std::vector<std::string> cut_controls_settled(wxWindow* window,
                                              std::chrono::milliseconds limit) {
    std::vector<std::string> cut;
    // Each check replaces the list, so the caller gets the last one's result whether or not the
    // limit passed.
    pump_until(
        [&] {
            cut = cut_controls(window);
            return cut.empty();
        },
        limit);
    return cut;
}

}  // namespace vek_test::wx
