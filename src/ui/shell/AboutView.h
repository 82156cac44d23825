#pragma once
// The About window's content: the program's icon, name, version and what it
// does.

#include <QWidget>

namespace parlen {

class AboutView : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(QWidget* parent = nullptr);
};

} // namespace parlen
