/*
 * resources.cpp - the module's resources: context menu, about dialog and the
 * version block from which a browser learns what the plug-in serves.
 */
#include "plugin.h"

namespace npzelview {

namespace {

// Constant tables that stand in for a compiled resource section. Each level points to the one
// below, from npzelview_resources through menus and dialogs down to single items and controls, and
// lookups go by name: NPP_Initialize asks for "CONTEXTMENU", the browser queries for version
// strings such as "MIMEType".
const menu_item_resource context_items[] = {
    {ID_SAVE_IMAGE_AS, "&Save Image As..."},
    {ID_COPY_IMAGE, "&Copy Image"},
    {ID_COPY_IMAGE_LOCATION, "Cop&y Image Location"},
    {ID_VIEW_IMAGE, "&View Image"},
    {ID_ABOUT, "&About Zelview..."},
};

const popup_resource context_popups[] = {
    {"Menu", context_items, sizeof context_items / sizeof context_items[0]},
};

const menu_resource menus[] = {
    {"CONTEXTMENU", context_popups, 1},
};

// The button ends at 205 + 50 = 255, level with the lower box at 7 + 248, which leaves 7 units of
// the dialog's 262.
const dialog_control_resource about_controls[] = {
    {IDOK, "BUTTON", "OK", 205, 7, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {IDC_ABOUT_VERSION, "EDIT", "", 7, 7, 175, 35, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL},
    {IDC_ABOUT_FACTS, "EDIT", "", 7, 45, 248, 106,
     ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_BORDER | WS_GROUP | WS_TABSTOP},
};

const dialog_resource dialogs[] = {
    {"ABOUTDLG", "About", 262, 159, 8, "MS Sans Serif", DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
     about_controls, sizeof about_controls / sizeof about_controls[0]},
};

// FileExtents, FileOpenName and MIMEType are parallel lists: entry n of each, split at the bars,
// describes the same type.
const version_string version_strings[] = {
    {"Comments", ""},
    {"FileDescription", "Zelview Plug-in"},
    {"FileExtents", "zel|zel"},
    {"FileOpenName", "Zelimage (*.zel)|Zelimage (*.zel)"},
    {"FileVersion", "1.0.0"},
    {"InternalName", "zelview"},
    {"LegalTrademarks", ""},
    {"MIMEType", "image/x-zel|image/zel"},
    {"OriginalFilename", "npzelview.dll"},
    {"PrivateBuild", ""},
    {"ProductName", "Zelview"},
    {"ProductVersion", "1.0.0"},
    {"SpecialBuild", ""},
};

const version_resource version_block = {
    {2, 7, 0, 0},    {2, 7, 0, 0},
    "040904E4",  // US English, code page 1252
    version_strings, sizeof version_strings / sizeof version_strings[0],
};

}  // namespace

// The extern declaration in plugin.h gives this const object external linkage. The counts of 1 are
// written by hand and must follow the arrays.
const module_resources npzelview_resources = {menus, 1, dialogs, 1, &version_block};

}  // namespace npzelview
