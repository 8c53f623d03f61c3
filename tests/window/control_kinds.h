/*
 * Sorts a control's ID into one of eight kinds and checks a live window's style bits against what
 * that kind must carry. KindOf searches the ID lists and falls back on the port combo box or
 * static text, and the kind it returns is what StylesFit takes. KIND_RULES pairs a kind with its
 * window class and the number of controls expected of it. The lists and that table must change
 * together when a control is added or removed.
 */
#pragma once
// What kind each of the panel's 141 controls is, and the class and styles that kind carries.

#include "res/resource.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

enum EKind { PUSH, PAGE, RADIO, EDIT, STATIC_TEXT, COMBO, SLIDER, SPIN };

const std::vector<int> PUSH_IDS = {1004, 1009, 1010, 1011, 1012, 1123, 1190, 1014, 1015, 1041, 1042, 1043,
                                   1053, 1054, 1125, 1069, 1070, 1096, 1097, 1098, 1107, 1108, 1126};
const std::vector<int> PAGE_IDS = {1124, 1180, 1181, 1182, 1183, 1184, 1185, 1186};
const std::vector<int> RADIO_IDS = {1016, 1017, 1022, 1023, 1057, 1058, 1060, 1061, 1063, 1064, 1065, 1066, 1067, 1068,
                                    1034, 1035, 1039, 1040, 1047, 1048, 1071, 1072, 1077, 1078, 1111, 1112, 1114, 1115,
                                    1117, 1118, 1119, 1120, 1121, 1122, 1089, 1090, 1094, 1095, 1101, 1102};
const std::vector<int> EDIT_IDS = {1007, 1008, 1188, 1189, 1020, 1025, 1029, 1033, 1038, 1051,
                                   1075, 1080, 1084, 1088, 1093, 1105};
const std::vector<int> SLIDER_IDS = {1018, 1073};
const std::vector<int> SPIN_IDS = {1019, 1024, 1028, 1032, 1037, 1050, 1074, 1079, 1083, 1087, 1092, 1104};

struct SKindRule {
    EKind kind;
    const wchar_t* szClass;
    size_t nCount;
};
// The counts add up to the panel's 141 controls: 23 + 8 + 40 + 16 + 39 + 1 + 2 + 12.
const SKindRule KIND_RULES[] = {
    {PUSH, L"Button", 23}, {PAGE, L"Button", 8},   {RADIO, L"Button", 40},           {EDIT, L"Edit", 16},
    {STATIC_TEXT, L"Static", 39}, {COMBO, L"ComboBox", 1}, {SLIDER, L"msctls_trackbar32", 2}, {SPIN, L"msctls_updown32", 12},
};

// An ID found in no list is not reported as unknown: apart from the port combo it comes back as
// STATIC_TEXT, so a new button missing from PUSH_IDS is then checked as a label.
inline EKind KindOf(int nId)
{
    const std::pair<const std::vector<int>*, EKind> lists[] = {{&PUSH_IDS, PUSH},   {&PAGE_IDS, PAGE},
                                                               {&RADIO_IDS, RADIO}, {&EDIT_IDS, EDIT},
                                                               {&SLIDER_IDS, SLIDER}, {&SPIN_IDS, SPIN}};
    for (const auto& [pList, kind] : lists)
        if (std::find(pList->begin(), pList->end(), nId) != pList->end())
            return kind;
    return nId == IDC_PORT_COMBO ? COMBO : STATIC_TEXT;
}

// The styles each kind must carry, checked as masks against the live window.
inline bool StylesFit(EKind kind, LONG_PTR style, LONG_PTR exStyle, std::string& strWhy)
{
    // Failures are appended, so one call names all the styles that are wrong. strWhy must be empty
    // on entry, because the result is simply whether it is still empty at the end.
    auto need = [&](bool bHolds, const char* szWhat) {
        if (!bHolds)
            strWhy += std::string(szWhat) + " ";
    };
    need((style & WS_CHILD) != 0, "WS_CHILD");
    switch (kind) {
    case PUSH: {
        // The button type is a number in the low bits, not a set of flags, so it is masked out and
        // compared whole. Both push types pass because the dialog manager moves the default type
        // between buttons as the focus moves.
        const LONG_PTR type = style & BS_TYPEMASK;
        need(type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON, "push type");
        need((style & WS_TABSTOP) != 0, "WS_TABSTOP");
        break;
    }
    case PAGE:
        need((style & BS_TYPEMASK) == BS_PUSHBUTTON || (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON, "push type");
        need((style & BS_BITMAP) != 0, "BS_BITMAP");
        need((style & WS_TABSTOP) != 0, "WS_TABSTOP");
        break;
    case RADIO:
        need((style & BS_TYPEMASK) == BS_AUTORADIOBUTTON, "BS_AUTORADIOBUTTON");
        need((style & WS_GROUP) != 0, "WS_GROUP");
        break;
    case EDIT:
        // The edit control turns its border into a client edge when it is created.
        need((style & WS_BORDER) != 0 || (exStyle & WS_EX_CLIENTEDGE) != 0, "border");
        need((style & ES_AUTOHSCROLL) != 0, "ES_AUTOHSCROLL");
        need((style & WS_TABSTOP) != 0, "WS_TABSTOP");
        break;
    case STATIC_TEXT:
        // SS_LEFT is zero, so a plain bit test could not detect it.
        need((style & SS_TYPEMASK) == SS_LEFT, "SS_LEFT");
        need((style & WS_GROUP) != 0, "WS_GROUP");
        break;
    // The low two bits hold the combo type as a number: CBS_DROPDOWN is 2 and CBS_DROPDOWNLIST is
    // 3, so testing the one bit would let a list without an edit field pass.
    case COMBO:
        // The combo box hands its scroll bar style to its list when created; the template keeps it.
        need((style & 3) == CBS_DROPDOWN, "CBS_DROPDOWN");
        need((style & CBS_SORT) != 0, "CBS_SORT");
        need((style & WS_TABSTOP) != 0, "WS_TABSTOP");
        break;
    case SLIDER:
        need((style & TBS_BOTH) != 0, "TBS_BOTH");
        need((style & TBS_NOTICKS) != 0, "TBS_NOTICKS");
        need((style & WS_TABSTOP) != 0, "WS_TABSTOP");
        break;
    case SPIN:
        need((style & UDS_ARROWKEYS) != 0, "UDS_ARROWKEYS");
        need((style & (UDS_AUTOBUDDY | UDS_SETBUDDYINT | WS_TABSTOP)) == 0, "no buddy, no tab stop");
        break;
    }
    return strWhy.empty();
}

}  // namespace
