# cmake -DFILE=<executable> -DGROUP=<group> -P InstallAsApplication.cmake
#
# Installs an executable that plays the application as the application is installed: set-group-ID
# to the group of its own that scripts/setup.sh makes. Started so, and untraced, the kernel puts the
# process in that group and keeps it from its user's debuggers from its exec on, which the helper
# daemon requires of the application (platform/StartAsBuilt.h). Only root may, and only where the
# group exists: an ordinary user's build stays as it was built, and the daemon serves none of it.
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _uid STREQUAL "0")
  return()
endif()
execute_process(COMMAND getent group ${GROUP} RESULT_VARIABLE _missing OUTPUT_QUIET)
if(NOT _missing EQUAL 0)
  return()
endif()
# The group first: a change of group clears the set-group-ID bit.
execute_process(COMMAND chgrp ${GROUP} ${FILE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND chmod 2755 ${FILE} COMMAND_ERROR_IS_FATAL ANY)
