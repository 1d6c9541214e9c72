#pragma once
// What the command line makes of avrdude's options: a --chip value as avr-gcc and avrdude name
// the chips, and for avrdude's usual options (-p, -P, -c, -b, -U, -e) the advice of ours.

#include "engine/firmware.h"

#include <QString>
#include <QStringList>

#include <optional>

// The chip of a --chip value: its name as the list shows it, or as avr-gcc and avrdude name it.
std::optional<TChipType> ChipNamed(const QString &value);
// "avrdude's options: use --chip mega16 --port /dev/ttyUSB0 f.hex", and what we do not do; empty
// where none of avrdude's options is among the arguments (the program's name first).
QString AvrdudeAdvice(const QStringList &arguments);
