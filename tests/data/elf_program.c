// The ELF fixture elf_program.elf: a Mega16 program with initialised data (.data, whose load
// image avr-ld puts in flash after .text), 12 bytes of EEPROM data, fuse settings, lock bits and
// the chip's signature, as avr-gcc links such a program. Built once, with Debian's gcc-avr 5.4
// and avr-libc 2.0, in this folder:
//
//     avr-gcc -mmcu=atmega16 -Os -o elf_program.elf elf_program.c
//
// elf_program.bin is its flash image as avr-objcopy takes it (from address 0):
//
//     avr-objcopy -O binary -R .eeprom -R .fuse -R .lock -R .signature elf_program.elf \
//         elf_program.bin

#include <avr/eeprom.h>
#include <avr/fuse.h>
#include <avr/io.h>
#include <avr/lock.h>
#include <avr/signature.h>

FUSES = {.low = 0xE1, .high = 0x99};
LOCKBITS = 0xFC;

uint8_t EEMEM Settings[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
volatile uint8_t Pattern[5] = {0x81, 0x42, 0x24, 0x18, 0xFF};
volatile uint8_t Counter;

int main(void) {
    DDRB = 0xFF;
    for (;;)
        PORTB = Pattern[Counter++ % sizeof Pattern];
}
