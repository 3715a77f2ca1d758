/*
 * resources.cpp - what a module carries as data and what is built from it:
 * the version block, menus and popup menus, modal dialogs and their
 * controls; message boxes and the save dialog, which the host answers.
 */
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace win {

using namespace detail;

namespace {

/* The longest name the save dialog reports offsets into (they are WORDs). */
constexpr size_t max_file_name = 0xFFFF;

// Window procedure of the controls DialogBoxParamA creates. It keeps the tab stops itself and
// leaves the other messages, WM_SETTEXT and WM_GETTEXT among them, to DefWindowProcA.
LRESULT control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == EM_SETTABSTOPS) {
        const int *stops = reinterpret_cast<const int *>(lp);
        // The stops are copied, so the sender's array need not outlive the message. A null array
        // counts as zero stops whatever wp says, which empties the list.
        hwnd->tab_stops.assign(stops, stops + (stops ? wp : 0));
        return TRUE;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// Sits between SendMessageA and the dialog procedure. The procedure's answer is returned as it is,
// and messages it declines are not passed on to DefWindowProcA.
LRESULT dialog_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // create_window runs before DialogBoxParamA stores dialog_proc, so the pointer can still be
    // null here.
    INT_PTR handled = hwnd->dialog_proc ? hwnd->dialog_proc(hwnd, msg, wp, lp) : FALSE;
    // An unhandled close becomes a press of Cancel, which gives the dialog procedure its chance to
    // call EndDialog. DialogBoxParamA relies on this when the host returns without an answer.
    if (!handled && msg == WM_CLOSE && hwnd->dialog_proc)
        hwnd->dialog_proc(hwnd, WM_COMMAND, IDCANCEL, 0);
    return handled;
}

}  // namespace

// Returns a pointer into the module's own version block, so the caller must not free it. Keys are
// compared case-sensitively, unlike menu and dialog names; a missing block or key gives null.
const char *version_value(HINSTANCE module, const char *key)
{
    if (!module || !module->version || !key)
        return nullptr;
    for (int i = 0; i < module->version->count; i++)
        if (strcmp(module->version->strings[i].key, key) == 0)
            return module->version->strings[i].value;
    return nullptr;
}

/* ---- menus --------------------------------------------------------------- */

HMENU LoadMenuA(HINSTANCE module, const char *name)
{
    // Builds a two-level menu from the first resource whose name matches without regard to case.
    // The caller owns the returned bar and frees it, popups included, with one DestroyMenu.
    if (!module || !name)
        return nullptr;
    for (int i = 0; i < module->menu_count; i++) {
        const menu_resource &r = module->menus[i];
        if (strcasecmp(r.name, name) != 0)
            continue;
        auto *bar = new menu;
        for (int p = 0; p < r.count; p++) {
            auto *popup = new menu;
            for (int k = 0; k < r.popups[p].count; k++)
                popup->items.push_back({r.popups[p].items[k].id, r.popups[p].items[k].text, nullptr});
            // Entries on the bar carry id 0 and a submenu. Lookups by command test sub as well as
            // the id, so an entry that opens a popup is never taken for a command.
            bar->items.push_back({0, r.popups[p].text, popup});
        }
        return bar;
    }
    return nullptr;
}

// Frees a menu and, by recursion, its submenus. Plain items have a null sub, for which the nested
// call just returns FALSE. A popup obtained from GetSubMenu must not be destroyed on its own while
// its bar is alive, since the bar would free it again.
BOOL DestroyMenu(HMENU m)
{
    if (!m)
        return FALSE;
    for (auto &item : m->items)
        DestroyMenu(item.sub);
    delete m;
    return TRUE;
}

// The result still belongs to m. Null means either a bad position or an item that opens no
// submenu.
HMENU GetSubMenu(HMENU m, int position)
{
    if (!m || position < 0 || position >= static_cast<int>(m->items.size()))
        return nullptr;
    return m->items[position].sub;
}

int GetMenuItemCount(HMENU m) { return m ? static_cast<int>(m->items.size()) : -1; }

UINT GetMenuItemID(HMENU m, int position)
{
    // An item that opens a submenu has no command of its own, so it gives the same -1 (all bits
    // set) as a bad position.
    if (!m || position < 0 || position >= static_cast<int>(m->items.size()) || m->items[position].sub)
        return static_cast<UINT>(-1);
    return m->items[position].id;
}

// Finds an item by position or by command id and copies its text, cut to fit. The search by id
// looks at this menu's own items and does not descend into submenus.
int GetMenuStringA(HMENU m, UINT item, char *text, int size, UINT flags)
{
    if (!m)
        return 0;
    const menu::item *found = nullptr;
    if (flags & MF_BYPOSITION) {
        if (item < m->items.size())
            found = &m->items[item];
    } else {
        for (auto &i : m->items)
            if (i.id == item && !i.sub)
                found = &i;
    }
    if (!found)
        return 0;
    // Without a usable buffer the call only measures: the result is the full length, not counting
    // the terminator.
    if (!text || size <= 0)
        return static_cast<int>(found->text.size());
    // One byte is kept for the terminator. With size 5 and the text "Reload", n is 4, the buffer
    // receives "Relo" and the result is 4.
    size_t n = std::min(found->text.size(), static_cast<size_t>(size) - 1);
    memcpy(text, found->text.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

// The host shows the menu and names the chosen command; this function checks the choice and
// delivers it, either as the return value or as WM_COMMAND to the owner.
BOOL TrackPopupMenuEx(HMENU m, UINT flags, int x, int y, HWND owner, void *)
{
    if (!m)
        return FALSE;
    UINT command = the_host().track_popup_menu(m, flags, x, y, owner);
    bool known = false;
    // The host's answer counts only if it is the non-zero id of a plain item directly in this
    // menu. Anything else is turned into 0, the same as no choice.
    for (auto &i : m->items)
        known = known || (command != 0 && i.id == command && !i.sub);
    if (!known)
        command = 0;
    // With TPM_RETURNCMD the caller acts on the id itself, so no WM_COMMAND is sent.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(command);
    if (command && !(flags & TPM_NONOTIFY))
        SendMessageA(owner, WM_COMMAND, command, 0);
    return command != 0;
}

BOOL GetCursorPos(POINT *point)
{
    if (!point)
        return FALSE;
    *point = the_host().cursor_pos();
    return TRUE;
}

/* ---- dialogs and boxes --------------------------------------------------- */

INT_PTR DialogBoxParamA(HINSTANCE module, const char *name, HWND, DLGPROC proc, LPARAM param)
{
    // Runs a dialog from start to finish and returns the value given to EndDialog. A result of -1
    // also stands for bad arguments, an unknown name, a window that could not be made, or a dialog
    // that never ended.
    if (!module || !name || !proc)
        return -1;
    const dialog_resource *r = nullptr;
    for (int i = 0; i < module->dialog_count; i++)
        if (strcasecmp(module->dialogs[i].name, name) == 0)
            r = &module->dialogs[i];
    if (!r)
        return -1;
    HWND dialog = create_window(r->caption, dialog_window_proc, r->cx, r->cy, nullptr, 0);
    if (!dialog)
        return -1;
    dialog->text = r->caption;
    dialog->dialog_proc = proc;
    HWND focus = nullptr;
    for (int i = 0; i < r->count; i++) {
        const dialog_control_resource &c = r->controls[i];
        HWND control = create_window(c.kind, control_proc, c.cx, c.cy, dialog, c.id);
        if (!control) {
            // The controls made so far are children of the dialog, so destroying it frees them
            // too.
            DestroyWindow(dialog);
            return -1;
        }
        control->text = c.text ? c.text : "";
        // The first control with WS_TABSTOP is offered as the initial focus in the wp of
        // WM_INITDIALOG; it is null if there is none.
        if (!focus && (c.style & WS_TABSTOP))
            focus = control;
    }
    // Sent only once every control exists, so the procedure can already reach them through
    // GetDlgItem.
    proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    the_host().run_dialog(dialog);
    // The host may return without the dialog having ended. WM_CLOSE then reaches the procedure as
    // IDCANCEL, a last chance to set a result.
    if (!dialog->ended)
        SendMessageA(dialog, WM_CLOSE, 0, 0);
    // Read before DestroyWindow, which deletes the window that holds the result.
    INT_PTR result = dialog->ended ? dialog->result : -1;
    DestroyWindow(dialog);
    return result;
}

// Only records the result. The window stays alive until DialogBoxParamA destroys it, so the dialog
// procedure may go on using it after this call.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    if (!IsWindow(dialog) || !dialog->dialog_proc)
        return FALSE;
    dialog->ended = true;
    dialog->result = result;
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id)
{
    // The lock ends with this function. SetDlgItemTextA and SendDlgItemMessageA depend on that,
    // because SendMessageA takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!live_window(dialog))
        return nullptr;
    for (HWND c : dialog->children)
        if (c->id == id)
            return c;
    return nullptr;
}

BOOL SetDlgItemTextA(HWND dialog, int id, const char *text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<BOOL>(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : FALSE;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageA(c, msg, wp, lp) : 0;
}

int MessageBoxA(HWND owner, const char *text, const char *caption, UINT type)
{
    // The host takes std::string, which must not be built from a null pointer, so null becomes the
    // empty string.
    return the_host().message_box(owner, text ? text : "", caption ? caption : "", type);
}

// The host supplies the name; this function adds the default extension if needed, checks the
// length and works out the two offsets. Nothing is written to the structure or its buffer unless
// the call succeeds.
BOOL GetSaveFileNameA(OPENFILENAMEA *ofn)
{
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0)
        return FALSE;
    std::string name;
    if (!the_host().save_file_name(*ofn, name) || name.empty())
        return FALSE;
    size_t base = name.find_last_of('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.find_last_of('.');
    // A dot in a directory name is not an extension. For "/tmp/a.b/page" base is 9 and the last
    // dot is at 6, so with the default "txt" the name becomes "/tmp/a.b/page.txt", with file
    // offset 9 and extension offset 14.
    bool has_extension = dot != std::string::npos && dot >= base;
    if (!has_extension && ofn->lpstrDefExt && *ofn->lpstrDefExt) {
        dot = name.size();
        name += '.';
        name += ofn->lpstrDefExt;
        has_extension = true;
    }
    // The length is tested after the extension is added, with one byte for the terminator: a name
    // of 17 characters needs nMaxFile of at least 18. The second limit keeps both offsets within a
    // WORD.
    if (name.size() + 1 > ofn->nMaxFile || name.size() > max_file_name)
        return FALSE;  // the caller's buffer is too small
    memcpy(ofn->lpstrFile, name.c_str(), name.size() + 1);
    ofn->nFileOffset = static_cast<WORD>(base);
    // Without an extension the offset points at the terminator, so reading from there gives an
    // empty string.
    ofn->nFileExtension = static_cast<WORD>(has_extension ? dot + 1 : name.size());
    return TRUE;
}

}  // namespace win
