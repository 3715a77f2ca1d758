/*
 * npapi.h - our declaration of the Netscape plug-in interface, as far as
 * npzelview serves and calls it.
 *
 * Field order and sizes follow the published interface so that the plug-in is
 * binary-compatible with a browser that speaks it; the Unix variant of
 * NPWindow (with ws_info) is the one that applies on Linux.
 */
#ifndef NPZELVIEW_NPAPI_H
#define NPZELVIEW_NPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version the plug-in is built against. The about box shows it beside the browser's
   own, which may differ. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 11

/* One byte wide, and part of the binary layout: a four-byte type here would move the fields behind
   it in NPFullPrint. */
typedef unsigned char NPBool;
/* Sixteen bits on both sides of the interface, so results must not be widened in the function
   types below. */
typedef int16_t NPError;
typedef int16_t NPReason;
typedef char *NPMIMEType;

/* One instance of the plug-in: pdata is the plug-in's, ndata the browser's. */
typedef struct _NPP {
    void *pdata;
    void *ndata;
} NPP_t;
typedef NPP_t *NPP;

typedef struct _NPStream {
    void *pdata;
    void *ndata;
    const char *url;
    uint32_t end; /* announced length in bytes, 0 when unknown */
    uint32_t lastmodified;
    /* The value passed to geturlnotify or posturlnotify when the plug-in requested this stream
       itself. */
    void *notifyData;
    const char *headers;
} NPStream;

/* State that an instance may leave behind when destroyed and that a later NPP_New can receive as
   saved. The browser frees buf, so it has to come from the browser's memalloc. */
typedef struct _NPSavedData {
    int32_t len;
    void *buf;
} NPSavedData;

/* Top comes before left, unlike in the window layer's RECT, so copy between the two field by
   field. The edges are unsigned 16-bit values. */
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

typedef struct _NPWindow {
    void *window; /* the browser window handle (an HWND of the window layer) */
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void *ws_info; /* Unix: window-system information */
    NPWindowType type;
} NPWindow;

typedef struct _NPFullPrint {
    NPBool pluginPrinted; /* set false: the browser then prints us as embedded */
    NPBool printOne;
    void *platformPrint;
} NPFullPrint;

typedef struct _NPEmbedPrint {
    NPWindow window;
    void *platformPrint; /* the printer's device context */
} NPEmbedPrint;

typedef struct _NPPrint {
    uint16_t mode; /* NP_FULL or NP_EMBED */
    /* mode decides which member is valid: fullPrint for NP_FULL, embedPrint for NP_EMBED. The two
       overlap, so mode has to be tested before either is touched. */
    union {
        NPFullPrint fullPrint;
        NPEmbedPrint embedPrint;
    } print;
} NPPrint;

typedef enum { NPPVpluginNameString = 1, NPPVpluginDescriptionString } NPPVariable;

/* Modes of NPP_New and NPPrint. */
#define NP_EMBED 1
/* The mode is kept for the life of an instance and changes its drawing: paint_picture shrinks and
   centres the picture for NP_FULL but stretches it over the whole window for NP_EMBED. */
#define NP_FULL 2

/* Stream types. */
#define NP_NORMAL 1
/* These are plain numbers, not flags to combine: NP_ASFILE is 3 but does not mean normal plus
   seekable. */
#define NP_SEEK 2
#define NP_ASFILE 3
#define NP_ASFILEONLY 4

/* Reasons of NPP_DestroyStream and NPP_URLNotify. */
#define NPRES_DONE 0
/* Any reason other than NPRES_DONE means the stream ended early and its data may be incomplete. */
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

#define NPERR_NO_ERROR 0
/* Zero is the only success, so compare with NPERR_NO_ERROR rather than treating a result as a
   truth value. */
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

/* The plug-in's table, filled by NP_GetEntryPoints. */
typedef NPError (*NPP_NewProcPtr)(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char *argn[],
                                  char *argv[], NPSavedData *saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData **save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow *window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable,
                                        uint16_t *stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream *stream, const char *fname);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream *stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint *platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void *event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char *url, NPReason reason, void *notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void *value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, int variable, void *value);

/* Both sides find entries by position alone, so the order and types are fixed: an entry inserted
   or removed in the middle would make the browser call the wrong function. */
typedef struct _NPPluginFuncs {
    /* Size of the table in bytes as its owner knows it. The two 16-bit fields take 4 bytes, so
       with 8-byte pointers newp starts at offset 8. */
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    /* A data pointer among function pointers; it has to keep its slot or getvalue and setvalue
       would shift. */
    void *javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

/* The browser's table, handed to NP_Initialize. */
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char *url, const char *window);
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char *url, const char *window, uint32_t len, const char *buf,
                                      NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream *stream, void *rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char *window, NPStream **stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream *stream, int32_t len, void *buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream *stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char *message);
typedef const char *(*NPN_UserAgentProcPtr)(NPP instance);
typedef void *(*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void *ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void *(*NPN_GetJavaEnvProcPtr)(void);
typedef void *(*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char *url, const char *window, void *notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char *url, const char *window, uint32_t len,
                                            const char *buf, NPBool file, void *notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, int variable, void *value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, int variable, void *value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect *rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, void *region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);

typedef struct _NPNetscapeFuncs {
    /* An older browser may pass a shorter table, so an entry may be read only if it lies within
       this size. */
    uint16_t size;
    uint16_t version; /* major number in the high byte, minor in the low byte */
    /* Entries can be null, which is why menu.cpp tests geturl and uagent before calling them. */
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
} NPNetscapeFuncs;

/* The library's exports (the browser looks them up by these names). */
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs *funcs);
/* Takes the browser's table only. The plug-in's own is filled by the separate NP_GetEntryPoints,
   so a browser needs both calls before it can create an instance. */
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *funcs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char *(*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void *future, NPPVariable variable, void *value);

#ifdef __cplusplus
}
#endif

#endif
