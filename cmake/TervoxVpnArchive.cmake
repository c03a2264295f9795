# libtervox_vpn.a: the whole VPN client library, with the GM stack and the
# platform layers under it, as one archive for the outside programs (the
# daemon, vpn_cmdline, the desktop application). They include dovev_vpn.h and
# link -ltervox_vpn and Debian's libraries; `cmake --install` puts the archive
# in lib/ and the header, with the records it includes, in include/.

# The library's static targets, one a line; base/ is header-only. Neither the
# programs (agent/, qhttpd/) nor their helpers (common/) belong here.
set(TERVOX_VPN_LIBRARY_TARGETS
    platform
    tun_offload
    tunlayer_dns_message
    tunlayer
    quil_store
    quil
    gm_sm2
    gm_crypto
    gm_ssl
    vpn_log
    osal_posix
    vpn_common
    vpn_regexp
    ConvertUTF
    ntlm
    libspa
    dtls_records
    gateway_conn
    skf
    proxy_conn
    devid
    aaa_js
    app_res_xml
    aaa
    get_config
    lwiplib
    http_proxy
    l4vpn
    sock_proxy
    sso
    udp_tunnel
    xtun
    l3vpn_tunnel
    l3vpn_session
    l3vpn_client
)

# dovev_vpn.h and the headers it includes.
set(TERVOX_VPN_PUBLIC_HEADERS
    ${CMAKE_SOURCE_DIR}/l3vpn/include/dovev_vpn.h
    ${CMAKE_SOURCE_DIR}/l3vpn/include/vpn_aaa_records.h
    ${CMAKE_SOURCE_DIR}/l3vpn/include/vpn_types.h
    ${CMAKE_SOURCE_DIR}/l3vpn/include/osal_types.h
)

# Fails when a listed name is no static library, or when a listed target links
# a static library of ours that the list lacks: the archive would then leave
# its symbols undefined for the outside program.
function(tervox_check_vpn_archive_targets)
    foreach(name IN LISTS TERVOX_VPN_LIBRARY_TARGETS)
        if(NOT TARGET ${name})
            message(FATAL_ERROR "TERVOX_VPN_LIBRARY_TARGETS names ${name}, which is no target")
        endif()
        get_target_property(type ${name} TYPE)
        if(NOT type STREQUAL "STATIC_LIBRARY")
            message(FATAL_ERROR "TERVOX_VPN_LIBRARY_TARGETS names ${name}, a ${type}: only "
                                "static libraries can join the archive")
        endif()
    endforeach()
    # Header-only targets are walked through, outside libraries left out.
    set(queue ${TERVOX_VPN_LIBRARY_TARGETS})
    set(seen "")
    while(queue)
        list(POP_FRONT queue name)
        if(name IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${name})
        get_target_property(type ${name} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(deps ${name} INTERFACE_LINK_LIBRARIES)
        else()
            get_target_property(deps ${name} LINK_LIBRARIES)
        endif()
        foreach(dep IN LISTS deps)
            if(dep MATCHES "^::@|\\$<" OR NOT TARGET ${dep})
                continue()
            endif()
            get_target_property(imported ${dep} IMPORTED)
            get_target_property(dep_type ${dep} TYPE)
            if(imported)
                continue()
            elseif(dep_type STREQUAL "INTERFACE_LIBRARY")
                list(APPEND queue ${dep})
            elseif(dep IN_LIST TERVOX_VPN_LIBRARY_TARGETS)
                list(APPEND queue ${dep})
            else()
                message(FATAL_ERROR "${name} links ${dep}, which libtervox_vpn.a lacks: add it to "
                                    "TERVOX_VPN_LIBRARY_TARGETS in ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
            endif()
        endforeach()
    endwhile()
endfunction()
tervox_check_vpn_archive_targets()

set(TERVOX_VPN_ARCHIVE ${CMAKE_BINARY_DIR}/libtervox_vpn.a)
# An ar MRI script: every member of every target's archive, names that repeat
# across targets included.
set(mri "CREATE ${TERVOX_VPN_ARCHIVE}.tmp\n")
foreach(target IN LISTS TERVOX_VPN_LIBRARY_TARGETS)
    string(APPEND mri "ADDLIB $<TARGET_FILE:${target}>\n")
endforeach()
string(APPEND mri "SAVE\nEND\n")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tervox_vpn.mri CONTENT "${mri}")
add_custom_command(
    OUTPUT ${TERVOX_VPN_ARCHIVE}
    COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DRANLIB=${CMAKE_RANLIB}
            -DSCRIPT=${CMAKE_BINARY_DIR}/tervox_vpn.mri -DARCHIVE=${TERVOX_VPN_ARCHIVE}
            -P ${CMAKE_CURRENT_LIST_DIR}/make_archive.cmake
    DEPENDS ${TERVOX_VPN_LIBRARY_TARGETS} ${CMAKE_BINARY_DIR}/tervox_vpn.mri
            ${CMAKE_CURRENT_LIST_DIR}/make_archive.cmake
    COMMENT "Making libtervox_vpn.a from the library's archives"
    VERBATIM)
add_custom_target(tervox_vpn ALL DEPENDS ${TERVOX_VPN_ARCHIVE})

install(FILES ${TERVOX_VPN_ARCHIVE} DESTINATION lib)
install(FILES ${TERVOX_VPN_PUBLIC_HEADERS} DESTINATION include)
