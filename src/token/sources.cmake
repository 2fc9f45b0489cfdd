# token/: middleware contract, function table, loader, hex text
target_sources(kx_token PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/TkApi.h
    ${CMAKE_CURRENT_LIST_DIR}/FunctionTable.h
    ${CMAKE_CURRENT_LIST_DIR}/FunctionTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TokenLibrary.h
    ${CMAKE_CURRENT_LIST_DIR}/TokenLibrary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HexText.h
    ${CMAKE_CURRENT_LIST_DIR}/HexText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MiddlewareText.h
    ${CMAKE_CURRENT_LIST_DIR}/MiddlewareText.cpp
)
