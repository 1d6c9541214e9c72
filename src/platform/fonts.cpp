#include "platform/fonts.h"

#include <QFont>
#include <QStringList>

void UseFontSubstitutes() {
#ifndef Q_OS_WIN
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans")});
#endif
}
