// A stand-in for the three functions of Windows' cfgmgr32.dll that hidapi
// needs and Debian's Wine does not provide (Wine 8.0 lacks them; Wine 10.0
// exports them but implements none of them), so that the unchanged tally-send.exe
// can reach a HID device under Wine in the end-to-end tests. It is never
// shipped: on Windows the system's own cfgmgr32.dll answers.
//
// Interface lists are built from SetupAPI's, which Wine implements. No
// interface property is known, which hidapi takes as "bus type unknown".
// Everything else hidapi asks of cfgmgr32 is forwarded to Wine's own
// functions (cfgmgr32.def).

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <string.h>
#include <wchar.h>

static HDEVINFO interface_set(LPGUID guid, DEVINSTID_W device, ULONG flags)
{
    DWORD const present = (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) ? 0 : DIGCF_PRESENT;
    return SetupDiGetClassDevsW(guid, device, NULL, DIGCF_DEVICEINTERFACE | present);
}

// Writes the set's interface paths as a NUL-separated list, ended by one more
// NUL, into out when they fit in room WCHARs; returns how many WCHARs the
// whole list takes.
static ULONG interface_list(HDEVINFO set, LPGUID guid, WCHAR* out, ULONG room)
{
    ULONG used = 0;
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, guid, i, &data); ++i) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[4096];
        } buffer;
        buffer.detail.cbSize = sizeof buffer.detail;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, &buffer.detail, sizeof buffer, NULL, NULL)) {
            continue;
        }
        ULONG const length = (ULONG)wcslen(buffer.detail.DevicePath) + 1;
        if (out != NULL && used + length < room) {
            memcpy(out + used, buffer.detail.DevicePath, length * sizeof(WCHAR));
        }
        used += length;
    }
    if (out != NULL && used < room) {
        out[used] = L'\0';
    }
    return used + 1;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID guid, DEVINSTID_W device,
                                                    ULONG flags)
{
    HDEVINFO const set = interface_set(guid, device, flags);
    if (set == INVALID_HANDLE_VALUE) {
        return CR_FAILURE;
    }
    *length = interface_list(set, guid, NULL, 0);
    SetupDiDestroyDeviceInfoList(set);
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID guid, DEVINSTID_W device, PZZWSTR buffer,
                                               ULONG length, ULONG flags)
{
    HDEVINFO const set = interface_set(guid, device, flags);
    if (set == INVALID_HANDLE_VALUE) {
        return CR_FAILURE;
    }
    ULONG const needed = interface_list(set, guid, buffer, length);
    SetupDiDestroyDeviceInfoList(set);
    return needed > length ? CR_BUFFER_SMALL : CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR path, DEVPROPKEY const* key, DEVPROPTYPE* type,
                                                   PBYTE buffer, PULONG size, ULONG flags)
{
    (void)path;
    (void)key;
    (void)type;
    (void)buffer;
    (void)size;
    (void)flags;
    return CR_NO_SUCH_VALUE;
}
