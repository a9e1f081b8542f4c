/* The floor for tally-send's cost: the least C program that makes the same
 * five hidapi calls with the same report. */
#include <hidapi.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    unsigned char report[12] = {0};
    if (argc != 12)
        return 1;
    if (hid_init() != 0)
        return 1;
    hid_device *device = hid_open(0x16D0, 0x080E, NULL);
    if (device == NULL) {
        hid_exit();
        return 1;
    }
    for (int k = 1; k < 12; ++k)
        report[k] = (unsigned char)atoi(argv[k]);
    int written = hid_write(device, report, sizeof report);
    hid_close(device);
    hid_exit();
    return written >= (int)sizeof report ? 0 : 1;
}
