// The theme as the user sees it: pixels sampled from widgets that carry the sheet's object names.
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "tests/desktop/ui/widget_support.hpp"

using namespace quorvel::testing;

namespace {

// Sampled from the whole window, so that a transparent widget shows what lies under it.
QColor pixel_of(QWidget* widget, int x) {
    QWidget* window = widget->window();
    const QImage image = window->grab().toImage();
    return image.pixelColor(widget->mapTo(window, QPoint(x, widget->height() / 2)));
}

// A point inside the widget's padding, clear of its text and its rounded corners.
QColor fill_of(QWidget* widget) { return pixel_of(widget, 6); }
QColor left_edge_of(QWidget* widget) { return pixel_of(widget, 0); }

}  // namespace

TEST(ApplicationTheme, NamedWidgetsTakeTheirColoursInEachState) {
    QMainWindow window;
    auto* central = new QWidget(&window);
    auto* layout = new QVBoxLayout(central);
    auto* primary = new QPushButton("Go", central);
    primary->setObjectName("primaryButton");
    auto* disabled = new QPushButton("Wait", central);
    disabled->setObjectName("primaryButton");
    disabled->setEnabled(false);
    auto* navigation = new QPushButton("Dashboard", central);
    navigation->setObjectName("navigationButton");
    navigation->setCheckable(true);
    navigation->setChecked(true);
    auto* unchecked = new QPushButton("Calls", central);
    unchecked->setObjectName("navigationButton");
    unchecked->setCheckable(true);
    auto* focused = new QLineEdit(central);
    focused->setObjectName("loginInput");
    auto* other = new QLineEdit(central);
    other->setObjectName("loginInput");
    for (QWidget* w : std::initializer_list<QWidget*>{primary, disabled, navigation, unchecked, focused, other}) {
        layout->addWidget(w);
    }
    window.setCentralWidget(central);
    window.resize(400, 400);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    focused->setFocus();
    ASSERT_TRUE(focused->hasFocus());

    EXPECT_EQ(fill_of(primary), colour("#2f6fed"));
    EXPECT_EQ(fill_of(disabled), colour("#394357"));
    EXPECT_EQ(fill_of(navigation), colour("#2f6fed"));
    // Unchecked and not hovered: transparent over the window's colour.
    EXPECT_EQ(fill_of(unchecked), colour("#111318"));
    EXPECT_EQ(left_edge_of(focused), colour("#2f6fed"));
    EXPECT_EQ(left_edge_of(other), colour("#343a46"));
    EXPECT_EQ(fill_of(other), colour("#111318"));

    // The disabled button's text is the muted grey.
    const QImage image = disabled->grab().toImage();
    bool muted_text = false;
    for (int y = 0; y < image.height() && !muted_text; ++y) {
        for (int x = 0; x < image.width() && !muted_text; ++x) muted_text = image.pixelColor(x, y) == colour("#8d96a6");
    }
    EXPECT_TRUE(muted_text);
}

namespace {

bool shows_colour(QWidget* widget, const QColor& wanted) {
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == wanted) return true;
        }
    }
    return false;
}

}  // namespace

// A read-only form must not pass for an editable one: each kind of control, disabled, shows the muted
// text grey that its enabled twin never shows, and the themed field loses its input fill.
TEST(ApplicationTheme, DisabledControlsLookDisabled) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    const auto make = [&window](const char* kind) -> QWidget* {
        QWidget* made = nullptr;
        if (kind == std::string("field")) {
            auto* field = new QLineEdit(QStringLiteral("Anna Petrova"), &window);
            field->setObjectName("loginInput");
            made = field;
        } else if (kind == std::string("list")) {
            auto* list = new QComboBox(&window);
            list->setObjectName("loginInput");
            list->addItem(QStringLiteral("Operator"));
            made = list;
        } else if (kind == std::string("button")) {
            made = new QPushButton(QStringLiteral("Archive User"), &window);
            made->setObjectName("secondaryButton");
        } else {
            made = new QCheckBox(QStringLiteral("Скрывать архивные"), &window);
        }
        made->setMinimumHeight(44);
        return made;
    };
    const char* kinds[] = {"field", "list", "button", "switch"};
    std::vector<std::pair<QWidget*, QWidget*>> pairs;
    for (const char* kind : kinds) {
        QWidget* enabled = make(kind);
        QWidget* disabled = make(kind);
        disabled->setEnabled(false);
        layout->addWidget(enabled);
        layout->addWidget(disabled);
        pairs.emplace_back(enabled, disabled);
    }
    window.resize(420, 520);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QColor muted = colour("#6f7785");
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_FALSE(shows_colour(pairs[i].first, muted)) << kinds[i];
        EXPECT_TRUE(shows_colour(pairs[i].second, muted)) << kinds[i];
    }
    EXPECT_EQ(fill_of(pairs[0].first), colour("#111318"));
    EXPECT_EQ(fill_of(pairs[0].second), colour("#191c23"));
}
