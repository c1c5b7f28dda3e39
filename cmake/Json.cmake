# JSON the build writes (the volume manifest, the image recipes, the images' compile database) is
# put together with string(JSON), so that quoting and separators are CMake's, not ours.

# json_string(<out> <text>): text as a JSON string value.
function(json_string OUT TEXT)
  string(REPLACE "\\" "\\\\" text "${TEXT}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${OUT} "\"${text}\"" PARENT_SCOPE)
endfunction()

# json_append(<array-variable> <json value>): the value added at the end of the array.
function(json_append ARRAY VALUE)
  string(JSON length LENGTH "${${ARRAY}}")
  string(JSON array SET "${${ARRAY}}" ${length} "${VALUE}")
  set(${ARRAY} "${array}" PARENT_SCOPE)
endfunction()

# json_string_array(<out> <items...>): the items as a JSON array of strings.
function(json_string_array OUT)
  set(array "[]")
  foreach(item IN LISTS ARGN)
    json_string(value "${item}")
    json_append(array "${value}")
  endforeach()
  set(${OUT} "${array}" PARENT_SCOPE)
endfunction()

# json_object(<out> [STRING <key> <text>]... [RAW <key> <json value>]...): an object of those
# members.
function(json_object OUT)
  set(object "{}")
  set(mode "")
  set(key "")
  foreach(arg IN LISTS ARGN)
    if(mode STREQUAL "" AND arg MATCHES "^(STRING|RAW)$")
      set(mode ${arg})
    elseif(key STREQUAL "")
      set(key "${arg}")
    else()
      set(value "${arg}")
      if(mode STREQUAL "STRING")
        json_string(value "${arg}")
      endif()
      string(JSON object SET "${object}" "${key}" "${value}")
      set(mode "")
      set(key "")
    endif()
  endforeach()
  set(${OUT} "${object}" PARENT_SCOPE)
endfunction()
