#!/usr/bin/env python3
"""Writes the names the test loader records by, read from the SDK's WebView2.h: for each interface
the loader answers, the names of its vtable's slots in order (so that a slot it does not implement
is recorded by name), the names of the enumerations it reads and answers, and the name of every
interface identifier (so that an interface asked for and not answered is recorded by name).

Usage: webview2_names.py WebView2.h OUTPUT.h
"""
import os
import re
import sys

# Each vtable the loader fills: the newest version of each interface it answers.
VTABLES = [
    "ICoreWebView2Environment",
    "ICoreWebView2Controller2",
    "ICoreWebView2_18",
    "ICoreWebView2Settings8",
    "ICoreWebView2Profile",
    "ICoreWebView2WebResourceRequest",
    "ICoreWebView2WebResourceResponse",
    "ICoreWebView2Deferral",
    "ICoreWebView2NavigationStartingEventArgs",
    "ICoreWebView2NavigationCompletedEventArgs2",
    "ICoreWebView2NewWindowRequestedEventArgs",
    "ICoreWebView2WebMessageReceivedEventArgs",
    "ICoreWebView2ProcessFailedEventArgs2",
    "ICoreWebView2WebResourceRequestedEventArgs",
    "ICoreWebView2ScriptDialogOpeningEventArgs",
    "ICoreWebView2PermissionRequestedEventArgs3",
    "ICoreWebView2DownloadStartingEventArgs",
    "ICoreWebView2DownloadOperation",
    "ICoreWebView2BasicAuthenticationRequestedEventArgs",
    "ICoreWebView2BasicAuthenticationResponse",
    "ICoreWebView2ContextMenuRequestedEventArgs",
    "ICoreWebView2ContextMenuItemCollection",
    "ICoreWebView2ContextMenuItem",
    "ICoreWebView2ContextMenuTarget",
    "ICoreWebView2ServerCertificateErrorDetectedEventArgs",
    "ICoreWebView2Certificate",
    "ICoreWebView2LaunchingExternalUriSchemeEventArgs",
    "ICoreWebView2AcceleratorKeyPressedEventArgs2",
]

ENUMS = [
    "COREWEBVIEW2_WEB_ERROR_STATUS",
    "COREWEBVIEW2_WEB_RESOURCE_CONTEXT",
    "COREWEBVIEW2_PROCESS_FAILED_KIND",
    "COREWEBVIEW2_PROCESS_FAILED_REASON",
    "COREWEBVIEW2_PERMISSION_KIND",
    "COREWEBVIEW2_PERMISSION_STATE",
    "COREWEBVIEW2_SCRIPT_DIALOG_KIND",
    "COREWEBVIEW2_DOWNLOAD_STATE",
    "COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON",
    "COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND",
    "COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND",
    "COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION",
    "COREWEBVIEW2_KEY_EVENT_KIND",
    "COREWEBVIEW2_PREFERRED_COLOR_SCHEME",
    "COREWEBVIEW2_MOVE_FOCUS_REASON",
    "COREWEBVIEW2_PRINT_DIALOG_KIND",
]


def main():
    header, output = sys.argv[1], sys.argv[2]
    with open(header, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lines = ["// Made by tests/support/windows/webview2_names.py from the SDK's WebView2.h.",
             "#pragma once", "", "#define KL_UNUSED __attribute__((unused))", ""]
    for vtable in VTABLES:
        found = re.search(r"typedef struct %sVtbl\s*\{(.*?)\}\s*%sVtbl;" % (vtable, vtable), text,
                          re.S)
        if not found:
            sys.exit("webview2_names.py: no %sVtbl in %s" % (vtable, header))
        slots = re.findall(r"\(\s*STDMETHODCALLTYPE\s*\*(\w+)\s*\)", found.group(1))
        lines.append("static const char* const kl_slots_%s[] KL_UNUSED = {" % vtable)
        lines += ['    "%s",' % name for name in slots]
        lines.append("};")
        lines.append("_Static_assert(sizeof(kl_slots_%s) / sizeof(char*) == sizeof(%sVtbl) / "
                     "sizeof(void*), \"%s: one name a slot\");" % (vtable, vtable, vtable))
    lines.append("")
    lines.append("typedef struct KlEnumName {\n  const char* name;\n  int value;\n} KlEnumName;")
    for enum in ENUMS:
        found = re.search(r"enum %s\s*\{(.*?)\}\s*%s;" % (enum, enum), text, re.S)
        if not found:
            sys.exit("webview2_names.py: no enum %s in %s" % (enum, header))
        names = re.findall(r"\b(%s_\w+)\s*=" % enum, found.group(1))
        lines.append("static const KlEnumName kl_enum_%s[] KL_UNUSED = {" % enum)
        lines += ['    {"%s", %s},' % (name[len(enum) + 1:], name) for name in names]
        lines.append("    {0, 0}};")
    lines.append("")
    lines.append("typedef struct KlIidName {\n  const IID* iid;\n  const char* name;\n} KlIidName;")
    lines.append("static const KlIidName kl_iid_names[] KL_UNUSED = {")
    for name in sorted(set(re.findall(r"const IID IID_(\w+)\s*=", text))):
        lines.append("    {&IID_%s, \"%s\"}," % (name, name))
    lines.append("    {0, 0}};")
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
