# Texts: string tables, lookups, settings, language choice, PIN text rule.
kx_add_test(texts_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texts/StringTableTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texts/SettingsTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texts/LanguageChoiceTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texts/PinTextRuleTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texts/FormatTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texts/EventHoldTest.cpp
    LIBS kx_text
    LABELS unit texts)
target_compile_definitions(texts_test PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}/src")
