set(KORVO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Werror=unused-result -Werror=return-type -Wno-restrict)
