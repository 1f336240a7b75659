# The per-user cache that every clone shares (scripts/cache.sh finds the same
# folder): MURKMOOR_CACHE, else $XDG_CACHE_HOME/murkmoor, else ~/.cache/murkmoor.
if(DEFINED ENV{MURKMOOR_CACHE} AND NOT "$ENV{MURKMOOR_CACHE}" STREQUAL "")
    set(MURKMOOR_CACHE_DIR "$ENV{MURKMOOR_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(MURKMOOR_CACHE_DIR "$ENV{XDG_CACHE_HOME}/murkmoor")
else()
    set(MURKMOOR_CACHE_DIR "$ENV{HOME}/.cache/murkmoor")
endif()
